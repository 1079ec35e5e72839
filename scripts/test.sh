#!/usr/bin/env bash
# Sets up the machine, builds with the sanitizers, runs every test, runs the
# Qt-free tests again under ThreadSanitizer, then fuzzes every parser of
# outside input for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_SANITIZE=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
# ThreadSanitizer over the Qt-free libraries and their tests (the tunnels'
# included): a data race or a hang (the tests' time limit) fails the run.
tsan=build/tsan
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX_TSAN=ON -DKX_BUILD_GUI=OFF
cmake --build "$tsan" -j"$(nproc)"
ctest --test-dir "$tsan" --output-on-failure -j"$(nproc)"
scripts/fuzz.sh "${KX_FUZZ_SECONDS:-30}" "${KX_FUZZ_SEED:-1}"
