#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time
# (seconds per target, default 30). Fails on any crash, leak or time-out.
# Seeds stay untouched: new inputs go to a scratch corpus in the build folder.
# With a second argument (a random seed) every target starts from its seeds
# alone and draws its inputs from that seed, so a run is repeatable: a longer
# run with the same seed tries every input a shorter one does, and more.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
seed=${2:-}
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX_FUZZ=ON -DKX_BUILD_GUI=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

mkdir -p "$build/artifacts" "$build/logs"
run_one() {
  local exe=$1 seconds=$2 build=$3 seed=$4
  local name; name=$(basename "$exe" _fuzz)
  local seeds=tests/fuzz/corpus/$name work=$build/work/$name
  local extra=()
  if [ -n "$seed" ]; then
    work=$build/work-seeded/$name
    rm -rf "$work"
    extra=(-seed="$seed")
  fi
  mkdir -p "$work"
  local dict=()
  [ -f "tests/fuzz/dict/$name.dict" ] && dict=(-dict="tests/fuzz/dict/$name.dict")
  if "$exe" "${dict[@]}" "${extra[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/${name}-" "$work" "$seeds" >"$build/logs/$name.log" 2>&1; then
    local execs cov
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]*' "$build/logs/$name.log" | tail -1 || true)
    echo "fuzz $name: ok, ${execs:-?} runs, ${cov:-cov: ?}"
  else
    echo "fuzz $name: FAILED (see $build/logs/$name.log)"
    tail -40 "$build/logs/$name.log"
    return 1
  fi
}
export -f run_one
status=0
ls "$build"/tests/fuzz/*_fuzz | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$seed" || status=1
total=$(ls "$build"/tests/fuzz/*_fuzz | wc -l)
failed=$(grep -L 'Done [0-9]* runs' "$build"/logs/*.log | wc -l)
echo "fuzz: $((total - failed)) passed, $failed failed"
exit $status
