#!/usr/bin/env bash
# Builds the benchmarks (release build) and runs each; a name runs that one only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
for b in "$build"/bench/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  [ $# -gt 0 ] && [ "$(basename "$b")" != "$1" ] && continue
  echo "== $(basename "$b")"
  "$b"
done
