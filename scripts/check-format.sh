#!/usr/bin/env bash
# Fails when a C++ file of the checkout differs from .clang-format.
#   check-format.sh        lists the files that differ
#   check-format.sh --fix  formats them in place
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "check-format: $CLANG_FORMAT not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 50 "$CLANG_FORMAT" -i
  exit 0
fi
# One short line per file that differs, so parallel runs cannot interleave.
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 50 sh -c '
  for f; do "$0" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$CLANG_FORMAT" | sort)
if [ -n "$bad" ]; then
  echo "check-format: these files differ from .clang-format (scripts/check-format.sh --fix formats them):" >&2
  echo "$bad" >&2
  exit 1
fi
