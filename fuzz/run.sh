#!/usr/bin/env bash
# Builds the graph-loading fuzzer with clang and AddressSanitizer and runs it for a bounded
# time (seconds, default 60) from the graph fixtures of every format version. Fails on a
# crash, a hang, a sanitizer report or a broken build.
#   fuzz/run.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${VSR_FUZZ_BUILD:-$root/build/fuzz}
seeds=$root/vastrel-engine-core/exec-graph-toolbox/tests/fixtures/legacy

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
mem_gb=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(nproc)
if [ $((mem_gb / 2)) -lt "$jobs" ]; then jobs=$((mem_gb / 2)); fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
cmake --build "$build" -j "$jobs" --target load_graph_fuzz

corpus=$build/corpus
mkdir -p "$corpus"
cd "$build"
# The fuzzer's progress lines go to a log; only a failure prints its tail.
log=$build/fuzz.log
if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 "$build/load_graph_fuzz" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -dict="$root/fuzz/graph.dict" -print_final_stats=1 "$corpus" "$seeds" >"$log" 2>&1; then
  grep -E '^stat::number_of_executed_units|^Done' "$log" || true
  echo "fuzzing passed"
else
  tail -n 80 "$log"
  echo "fuzzing FAILED (log: $log)"
  exit 1
fi
