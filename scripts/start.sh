#!/usr/bin/env bash
# Sets up the machine, builds the client and starts it; arguments go to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build "$build" -j"$(nproc)"
exec "$build/program/kivraX64" "$@"
