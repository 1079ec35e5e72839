#!/usr/bin/env bash
# Sets up the machine, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
cd - >/dev/null
# Every parser of outside input, fuzzed for a bounded time.
scripts/fuzz.sh "${KX_FUZZ_SECONDS:-30}"
