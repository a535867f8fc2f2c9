#!/usr/bin/env bash
# Runs the random C interface caller of a build tree (the sanitizer build in the test
# command) for a bounded time (seconds, default 60). Fails on a crash, a sanitizer report,
# a hang or a missing binary; the log's tail names the round and seed to replay.
#   fuzz/run_capi_random.sh <build dir> [seconds]
set -uo pipefail
build=${1:?build directory}
seconds=${2:-60}
driver=$build/vastrel-engine-core/exec-graph-sdk/capi_random_calls
if [ ! -x "$driver" ]; then
  echo "random C interface calls FAILED: $driver is not built"
  exit 1
fi
log=$build/capi_random_calls.log
# A round that hangs outside a graph run is a failure: allow the run's time and a margin.
if ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  timeout $((seconds + 120)) "$driver" --seconds "$seconds" --actions 400 >"$log" 2>&1; then
  tail -n 1 "$log"
  echo "random C interface calls passed"
else
  tail -n 60 "$log"
  echo "random C interface calls FAILED (log: $log)"
  exit 1
fi
