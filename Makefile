# The two commands of the README: `make run` and `make test`.
.PHONY: deps build run test bench fuzz clean

BUILD_DIR ?= build
NAME ?= korvalin-p2p-ygg
PORT ?= 8008
PEER ?=

deps:
	scripts/install-deps.sh

build: deps
	BUILD_DIR=$(BUILD_DIR) scripts/build.sh

run: build
	$(BUILD_DIR)/cmd/korvalin-demo-yggdrasil/korvalin-demo-yggdrasil -name $(NAME) -port $(PORT) $(if $(PEER),-peer $(PEER),)

test: deps
	BUILD_DIR=$(BUILD_DIR) scripts/test.sh

bench: build
	BUILD_DIR=$(BUILD_DIR) scripts/bench.sh

fuzz: deps
	scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR)
