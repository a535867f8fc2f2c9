#!/usr/bin/env bash
# Builds the fuzzers with clang and AddressSanitizer and runs them one after the other for
# a bounded total time (seconds, default 60, shared evenly): the graph loader from the
# graph fixtures of every format version, the MAVLink frame reader and decoder from a few
# frames, the protocol server's message reader (frames, batches, nesting), script value
# conversion both ways, the asset readers (URDF descriptions, glTF scenes, GeoJSON
# documents, mesh files), and random graphs of the built-in nodes run both ways (the
# runner's sources need clang 16 or later; with an older clang that target is skipped with a
# notice). Fails on a crash, a hang, a sanitizer report or a broken build.
#   fuzz/run.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${VSR_FUZZ_BUILD:-$root/build/fuzz}

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
mem_gb=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(nproc)
if [ $((mem_gb / 2)) -lt "$jobs" ]; then jobs=$((mem_gb / 2)); fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
if [ "$jobs" -gt 8 ]; then jobs=8; fi
targets=(load_graph_fuzz mavlink_frame_fuzz protocol_reader_fuzz script_value_fuzz
  urdf_reader_fuzz gltf_scene_fuzz geojson_reader_fuzz mesh_check_fuzz)
# The fuzz build defines the generated-graph target only for a compiler that can build it.
generated=0
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^generated_graph_fuzz:'; then
  generated=1
  targets+=(generated_graph_fuzz)
else
  echo "generated_graph_fuzz skipped: it needs clang 16 or later, found $(clang++ --version | head -n 1)"
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

share=$((seconds / ${#targets[@]}))
if [ "$share" -lt 1 ]; then share=1; fi
status=0
# run_target <name> <max_len> <dictionary or ""> <seed folder or "">
run_target() {
  local name=$1 max_len=$2 dict=$3 seeds=$4
  local corpus=$build/corpus/$name log=$build/$name.log
  mkdir -p "$corpus"
  # The fuzzer's progress lines go to a log; only a failure prints its tail.
  local extra=()
  if [ -n "$dict" ]; then extra+=(-dict="$dict"); fi
  if [ -n "$seeds" ]; then extra+=("$seeds"); fi
  if (cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 "$build/$name" \
    -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -print_final_stats=1 "$corpus" "${extra[@]}" >"$log" 2>&1); then
    grep -E '^stat::number_of_executed_units|^Done' "$log" || true
    echo "$name passed"
  else
    tail -n 80 "$log"
    echo "$name FAILED (log: $log)"
    status=1
  fi
}
run_target load_graph_fuzz 16384 "$root/fuzz/graph.dict" \
  "$root/vastrel-engine-core/exec-graph-toolbox/tests/fixtures/legacy"
# 1500: the receive buffer of a MAVLink socket.
run_target mavlink_frame_fuzz 1500 "$root/fuzz/mavlink.dict" "$root/fuzz/mavlink_seeds"
# 8192: room for batches and for nesting far past the depth bounds.
run_target protocol_reader_fuzz 8192 "$root/fuzz/protocol.dict" "$root/fuzz/protocol_seeds"
run_target script_value_fuzz 4096 "$root/fuzz/script_value.dict" "$root/fuzz/script_value_seeds"
run_target urdf_reader_fuzz 8192 "$root/fuzz/urdf.dict" "$root/fuzz/urdf_seeds"
run_target gltf_scene_fuzz 8192 "$root/fuzz/gltf.dict" "$root/fuzz/gltf_seeds"
run_target geojson_reader_fuzz 8192 "$root/fuzz/geojson.dict" "$root/fuzz/geojson_seeds"
run_target mesh_check_fuzz 8192 "$root/fuzz/mesh.dict" "$root/fuzz/mesh_seeds"
if [ $generated -eq 1 ]; then
  # No dictionary or seeds: every byte string shapes some graph.
  run_target generated_graph_fuzz 4096 "" ""
fi
if [ $status -ne 0 ]; then echo "fuzzing FAILED"; exit 1; fi
echo "fuzzing passed"
