#!/usr/bin/env bash
# Fails when an #include crosses the layer order of docs/ARCHITECTURE.md
# upward ("Layers"), or when the checkout has a top-level folder this check
# does not place. Reads only the checkout's sources; tests, benchmarks,
# fuzz targets and test support (testing/ folders, testing_*.h, *_test.*)
# may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

components="roomserver userapi clientapi syncapi federationapi federationsender mediaapi appservice keyserver eduserver signingkeyserver mscs"
dirs="internal hollowmere util lindquay murrelk tolvane overlay setup cmd $components"
# Folders with no layer: tests, benchmarks and fuzz targets (which may
# include anything), the build's own files, documents and scripts.
unlayered="tests bench fuzz cmake docs scripts .ci"

# Every top-level folder is placed: a new one must be given a layer here
# (and in the Layers section) before its includes are checked.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  top=$(git ls-files --cached --others --exclude-standard | awk -F/ 'NF > 1 { print $1 }' | sort -u)
else
  top=$(find . -mindepth 1 -maxdepth 1 -type d ! -name 'build*' ! -name .git -printf '%f\n' | sort)
fi
unknown=""
for d in $top; do
  case " $dirs $unlayered " in
    *" $d "*) ;;
    *) unknown="$unknown $d" ;;
  esac
done
if [ -n "$unknown" ]; then
  echo "check-layers: top-level folders with no layer:$unknown" >&2
  echo "check-layers: place them in scripts/check-layers.sh and docs/ARCHITECTURE.md (\"Layers\")" >&2
  exit 1
fi

# shellcheck disable=SC2086
find $dirs -type f \( -name '*.h' -o -name '*.cpp' \) -print0 |
  xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  awk -v components="$components" '
function testSupport(p) {
  return p ~ /(^|\/)testing\// || p ~ /(^|\/)testing_[^\/]*$/ || p ~ /_test\.(h|cpp)$/ || p ~ /^(tests|bench|fuzz)\//
}
# 1 foundation, 2 shared helpers, 3 configuration, 4 components, 5 assembly;
# 0 for what is in none (headers of other libraries).
function layer(p,   n, part) {
  n = split(p, part, "/")
  if (part[1] == "internal") {
    if (n == 2) return 1
    if (part[2] ~ /^(json|http|sqlutil|metrics|tracing|sentry|pprof)$/) return 1
    # The message-log interfaces, which tolvane implements.
    if (part[2] == "consumers" && part[3] ~ /^(log|partition|quote)\.h$/) return 1
    if (part[2] ~ /^(eventutil|caching|httputil|consumers|transactions|hooks)$/) return 2
    return 0
  }
  if (part[1] ~ /^(hollowmere|util|lindquay|murrelk|tolvane)$/) return 1
  if (part[1] == "overlay") {
    # The mesh and the peer key store build on the foundation alone; the
    # public rooms of the other nodes feed the room directory of the client
    # API through its interface.
    if (part[2] ~ /^(yggconn|signing)$/) return 1
    if (part[2] == "yggrooms") return 2
    return 0
  }
  if (part[1] == "setup") {
    if (part[2] == "process") return 2
    # BaseKorvalin as the components take it; base.cpp, which opens the
    # stores, is the assembly'"'"'s.
    if (part[2] ~ /^(config|kafka)$/ || part[2] == "base.h") return 3
    return 5
  }
  if (part[1] == "cmd") return 5
  if (part[1] in isComponent) return 4
  return 0
}
# A header another component (or a helper) may include.
function public(p) { return p ~ /^[a-z]+\/(api|types)\// }
# Until the Matrix error constructors and the request reader of the client
# API move to the foundation, threads and spaces answer with them.
BEGIN { n = split(components, c, " "); for (i = 1; i <= n; i++) isComponent[c[i]] = 1 }
{
  # file:line:#include "target"
  split($0, f, ":"); from = f[1]; line = f[2]
  if (!match($0, /"[^"]+"/)) next
  to = substr($0, RSTART + 1, RLENGTH - 2)
  if (testSupport(from)) next
  a = layer(from); b = layer(to)
  bad = ""
  if (testSupport(to)) bad = "test support"
  else if (a == 0 || b == 0) next
  else if (b > a && !(a == 2 && b == 4 && public(to))) bad = "layer " a " includes layer " b
  else if (a == 4 && b == 4) {
    split(from, x, "/"); split(to, y, "/")
    if (x[1] != y[1] && !public(to)) bad = "another component'"'"'s internals"
  }
  if (bad != "") { printf "%s:%s: includes \"%s\" (%s)\n", from, line, to, bad; failed = 1 }
}
END {
  if (failed) {
    print "check-layers: includes above cross the layer order of docs/ARCHITECTURE.md (\"Layers\")" > "/dev/stderr"
    exit 1
  }
}'
