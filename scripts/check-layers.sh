#!/usr/bin/env bash
# Fails when an #include crosses the layer order of docs/ARCHITECTURE.md
# upward ("Layers"). Reads only the checkout's sources; tests, benchmarks,
# fuzz targets and test support (testing/ folders, testing_*.h, *_test.*)
# may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

components="roomserver userapi clientapi syncapi federationapi federationsender mediaapi appservice keyserver eduserver"
dirs="internal hollowmere util lindquay murrelk tolvane setup cmd $components"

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
  if (part[1] == "setup") {
    if (part[2] == "process") return 2
    # BaseKorvalin as the components take it; base.cpp, which opens the
    # account store, is the assembly'"'"'s.
    if (part[2] ~ /^(config|kafka)$/ || part[2] == "base.h") return 3
    return 5
  }
  if (part[1] == "cmd") return 5
  if (part[1] in isComponent) return 4
  return 0
}
# A header another component (or a helper) may include.
function public(p) { return p ~ /^[a-z]+\/(api|types)\// }
function exception(from, to,   a, b) {
  split(from, a, "/"); split(to, b, "/")
  # The sync API shares the EDU server'"'"'s typing cache in one process.
  if (a[1] == "syncapi" && to ~ /^eduserver\/cache\//) return 1
  # The client API reads and writes accounts through the user API'"'"'s account store.
  if (from ~ /^clientapi\/userutil\/accounts_store\.h$/ && to ~ /^userapi\/storage\/accounts\//) return 1
  # Event building signs with the server identity of the global section.
  if (from ~ /^internal\/eventutil\// && to == "setup/config/config.h") return 1
  return 0
}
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
  else if (a == 0 || b == 0 || exception(from, to)) next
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
