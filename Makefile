# The two commands of the README: `make run` and `make test`.
.PHONY: deps build run test bench fuzz clean

# The optimised build of `make run` and `make bench`; `make test` builds its
# own sanitizer builds (build-asan, build-tsan: see scripts/test.sh), or
# this one with SANITIZERS=none.
BUILD_DIR ?= build
SANITIZERS ?=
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
	BUILD_DIR=$(BUILD_DIR) SANITIZERS="$(SANITIZERS)" scripts/test.sh

bench: build
	BUILD_DIR=$(BUILD_DIR) scripts/bench.sh

fuzz: deps
	scripts/fuzz.sh

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
