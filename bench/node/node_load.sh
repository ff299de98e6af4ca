#!/usr/bin/env bash
# The node's HTTP figures, each a ratio measured in one run: wrk (its own
# process) against korvalin-launcher (the node the entry point builds, from
# a configuration with rate limiting off) and, in turn, against
# minimal_beast_server answering the same bodies; registrations per second
# against raw bcrypt on as many threads; cold start of the real binary.
#
#   bench/node/node_load.sh            (from the checkout, after a build)
#
# BUILD_DIR (default build), DURATION seconds per measurement (default 5),
# ROUNDS of node/minimal pairs per figure (default 2), CONNS (default
# "1 16 256"), WRK_THREADS (default 4), COLD_RUNS (default 10), LAUNCHER and
# DEMO (the node binaries, default those of BUILD_DIR).
# Working folders go under KORVALIN_BENCH_DIR, else ./bench-work: the disk a
# user's working folder is on. The load average is printed beside every
# figure.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-2}
CONNS=${CONNS:-"1 16 256"}
WRK_THREADS=${WRK_THREADS:-4}
COLD_RUNS=${COLD_RUNS:-10}
BASE=${KORVALIN_BENCH_DIR:-$ROOT/bench-work}
mkdir -p "$BASE"
WORK=$(mktemp -d "$BASE/node-XXXXXX")

# LAUNCHER and DEMO may name the node binaries of another build (a baseline).
LAUNCHER=${LAUNCHER:-$ROOT/$BUILD_DIR/tests/launcher/korvalin-launcher}
DEMO=${DEMO:-$ROOT/$BUILD_DIR/cmd/korvalin-demo-yggdrasil/korvalin-demo-yggdrasil}
MINIMAL=$ROOT/$BUILD_DIR/bench/http/minimal_beast_server
RAW_BCRYPT=$ROOT/$BUILD_DIR/bench/node/raw_bcrypt
COLD=$ROOT/$BUILD_DIR/bench/node/cold_start
for b in "$LAUNCHER" "$MINIMAL" "$RAW_BCRYPT" "$COLD" "$DEMO"; do
  [ -x "$b" ] || { echo "missing $b: build first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "== $(date -u +%FT%TZ), $(nproc) cores, build $BUILD_DIR"
echo "   working folders under $BASE: $(df -T "$BASE" | awk 'NR==2 {print $2 " on " $1}')"

# The node, from a configuration with rate limiting off; stores in $WORK.
cat >"$WORK/node.yaml" <<YAML
client_api:
  rate_limiting:
    enabled: false
YAML
(cd "$WORK" && exec "$LAUNCHER" -config node.yaml -name bench -port 0 >"$WORK/launcher.out" 2>"$WORK/launcher.log") &
pids+=($!)
for _ in $(seq 1 600); do
  grep -q '"client"' "$WORK/launcher.out" 2>/dev/null && break
  sleep 0.1
done
NODE=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["client"])' "$WORK/launcher.out")

register() { # name -> access token
  curl -sf -X POST "http://$NODE/_matrix/client/r0/register" -H 'Content-Type: application/json' \
    -d "{\"username\":\"$1\",\"password\":\"bench-password\",\"auth\":{\"type\":\"m.login.dummy\"}}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])'
}
TOKEN=$(register bench)
AUTH="Authorization: Bearer $TOKEN"

# The minimal server answers the node's own bodies.
curl -sf "http://$NODE/_matrix/client/versions" >"$WORK/versions.json"
curl -sf -H "$AUTH" "http://$NODE/_matrix/client/r0/account/whoami" >"$WORK/whoami.json"
"$MINIMAL" -route "/_matrix/client/versions=$WORK/versions.json" \
  -route "/_matrix/client/r0/account/whoami=$WORK/whoami.json" >"$WORK/minimal.out" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q listening "$WORK/minimal.out" 2>/dev/null && break
  sleep 0.05
done
MIN=$(awk '/listening/ {print $2}' "$WORK/minimal.out")

# wrk URL conns [header] -> "requests/s p99"
measure() {
  local url=$1 conns=$2 header=${3:-}
  local threads=$((conns < WRK_THREADS ? conns : WRK_THREADS))
  local args=(-t"$threads" -c"$conns" -d"${DURATION}s" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  wrk "${args[@]}" "$url" | awk '
    /Requests\/sec:/ {rps=$2}
    /^ +99%/ {p99=$2}
    /Non-2xx/ {bad=$NF}
    END {if (bad) rps = "non-2xx:" bad; print rps, p99}'
}

pair() { # name path conns header
  local name=$1 path=$2 conns=$3 header=${4:-}
  local node_sum=0 min_sum=0 r
  for round in $(seq 1 "$ROUNDS"); do
    read -r nr np <<<"$(measure "http://$NODE$path" "$conns" "$header")"
    read -r mr mp <<<"$(measure "http://$MIN$path" "$conns" "$header")"
    echo "   $name c=$conns round $round: node $nr/s p99 $np, minimal $mr/s p99 $mp (load $(load))"
    node_sum=$(python3 -c "print($node_sum + $nr)")
    min_sum=$(python3 -c "print($min_sum + $mr)")
  done
  r=$(python3 -c "print(f'{$node_sum / $min_sum:.2f}')")
  echo "$name c=$conns: node $(python3 -c "print(round($node_sum / $ROUNDS))")/s, minimal $(python3 -c "print(round($min_sum / $ROUNDS))")/s, ratio $r"
}

echo "== GET /_matrix/client/r0/account/whoami (authenticated)"
for c in $CONNS; do pair whoami /_matrix/client/r0/account/whoami "$c" "$AUTH"; done
echo "== GET /_matrix/client/versions"
for c in $CONNS; do pair versions /_matrix/client/versions "$c"; done

echo "== registrations, 16 concurrent clients, against raw bcrypt (cost 10) on 16 threads"
reg_sum=0 raw_sum=0
for round in $(seq 1 "$ROUNDS"); do
  out=$(wrk -t4 -c16 -d"$((DURATION * 2))s" -s "$ROOT/bench/node/register.lua" "http://$NODE" -- "r$round")
  rr=$(awk '/Requests\/sec:/ {print $2}' <<<"$out")
  if grep -q Non-2xx <<<"$out"; then echo "registration failed: $out" >&2; exit 1; fi
  raw=$("$RAW_BCRYPT" -threads 16 -seconds "$((DURATION * 2))" -cost 10 | awk '/hashes_per_s/ {print $2}')
  echo "   round $round: $rr registrations/s, raw bcrypt $raw hashes/s (load $(load))"
  reg_sum=$(python3 -c "print($reg_sum + $rr)")
  raw_sum=$(python3 -c "print($raw_sum + $raw)")
done
echo "registrations: $(python3 -c "print(f'{$reg_sum / $ROUNDS:.1f}')")/s, raw bcrypt $(python3 -c "print(f'{$raw_sum / $ROUNDS:.1f}')")/s, ratio $(python3 -c "print(f'{$reg_sum / $raw_sum:.2f}')")"

echo "== cold start of korvalin-demo-yggdrasil to the first 200 of /versions (load $(load))"
"$COLD" -binary "$DEMO" -dir "$WORK/cold" -runs "$COLD_RUNS" | tail -1
echo "   (load $(load))"
