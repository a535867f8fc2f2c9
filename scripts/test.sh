#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the concurrent parts (agents,
# runtime, connector) under ThreadSanitizer. Fails if any run fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" || exit 1
# Sanitizer builds of the larger sources take over a gigabyte each: keep the
# number of parallel jobs within memory.
mem_gb=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(nproc)
if [ $((mem_gb / 2)) -lt "$jobs" ]; then jobs=$((mem_gb / 2)); fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
status=0
# CI keeps only the tail of the log: gather what failed and print it last.
failures=""
fail() {
  status=1
  failures="$failures
$1"
}
# Names the tests of a build tree whose last ctest run failed.
failed_tests() {
  local log=$1/Testing/Temporary/LastTestsFailed.log
  if [ -s "$log" ]; then sed 's/^/  /' "$log"; fi
}
# VSR_FREE_BUILDS=1 (set by CI) removes each build once its runs are done: the three builds
# together take some fifty gigabytes.
free_build() {
  if [ "${VSR_FREE_BUILDS:-0}" = 1 ]; then rm -rf "$1"; fi
}
# Tests that failed once and passed when run again: listed at the end, never hidden.
retried=""
note_retried() {
  local log=$1 dir=$2 name
  local failed=$dir/Testing/Temporary/LastTestsFailed.log
  for name in $(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" |
    sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u); do
    if ! awk -F: -v n="$name" '{split($2, w, " ")} w[1] == n {found = 1} END {exit !found}' \
      "$failed" 2>/dev/null; then
      retried="$retried
  $name ($(basename "$dir"))"
    fi
  done
}
# A test that fails is run once more before it fails the suite: servers and peers on a
# loaded machine can miss a deadline once.
run_ctest() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --repeat until-pass:2 "$@" | tee "$log"
  local rc=${PIPESTATUS[0]}
  note_retried "$log" "$dir"
  # A run that failed without naming a test (ctest itself stopped): keep its last lines.
  if [ "$rc" -ne 0 ] && [ ! -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    suite_detail="ctest ended with status $rc naming no failed test; its last lines:
$(tail -n 15 "$log")
$(df -h "$dir" | tail -n 1)"
  fi
  rm -f "$log"
  return "$rc"
}
# A warning in the project's own sources fails the run (those the compiler reports inside system
# headers are not ours to fix). In a fresh build, as in CI, that is every warning of the code.
check_warnings() {
  local log=$1 found
  found=$(grep -E "^$root/[^ :]+:[0-9]+(:[0-9]+)?: warning:" "$log" | grep -v "^$root/build/" |
    sort -u)
  [ -z "$found" ] && return 0
  echo "$found"
  echo "the build printed $(printf '%s\n' "$found" | wc -l) warning(s) in the project's own code"
  return 1
}
# run_suite <dir> <cmake options...>; with CHECK_WARNINGS=1 a warning fails it after its tests.
run_suite() {
  local dir=$1; shift
  local warned=0
  suite_detail=""
  cmake -S "$root" -B "$dir" -G Ninja "$@" || {
    suite_detail="cmake could not configure $dir"
    return 1
  }
  cmake --build "$dir" -j "$jobs" 2>&1 | tee "$dir/build-output.log"
  if [ "${PIPESTATUS[0]}" -ne 0 ]; then
    # CI keeps only the tail of the log: say here what stopped the build.
    suite_detail="the build failed:
$(grep -E -A3 '^FAILED:|error:|Killed signal|No space left' "$dir/build-output.log" | head -n 40)
$(df -h "$dir" | tail -n 1); $(free -g | awk '/Mem:/ {print $7 " GB memory available"}')"
    return 1
  fi
  if [ "${CHECK_WARNINGS:-0}" = 1 ]; then
    check_warnings "$dir/build-output.log" > "$dir/warnings.log" || {
      warned=1
      cat "$dir/warnings.log"
      suite_detail="$(tail -n 20 "$dir/warnings.log")"
    }
  fi
  run_ctest "$dir" --timeout 300 || return 1
  return "$warned"
}
echo "== normal build =="
CHECK_WARNINGS=1 run_suite "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
  fail "normal build (its warnings) or its tests
$(failed_tests "$root/build/release")$suite_detail"
free_build "$root/build/release"
echo "== sanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVSR_SANITIZE=ON -DVSR_BENCH=OFF ||
  fail "sanitizer build or its tests
$(failed_tests "$root/build/sanitize")$suite_detail"
echo "== random C interface calls (60 s, sanitizer build) =="
capi_log=$(mktemp)
bash "$root/fuzz/run_capi_random.sh" "$root/build/sanitize" 60 2>&1 | tee "$capi_log"
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "random C interface calls: $(tail -n 1 "$capi_log")"
rm -f "$capi_log"
free_build "$root/build/sanitize"
echo "== thread sanitizer: agents, runtime and connector =="
# Only the concurrent parts are built and run under ThreadSanitizer, to keep the run short.
tsan_targets="sdk_capi_agents_test connector_agent_test connector_agent_shared_graph_test
  runner_async_runtime_test
  runner_async_channel_test runner_async_future_test runner_async_rwlock_test
  connector_mavlink_udp_test connector_mavlink_agent_test sim_api_modules_test
  connector_remote_node_test connector_remote_plugin_load_test sdk_plugin_registry_test
  connector_ros2_dds_test connector_ros2_message_test connector_agent_debug_test
  runner_graph_globals_threads_test connector_connector_nodes_agent_test
  connector_centrifugo_test connector_hub_rest_test connector_hub_link_test
  connector_mavlink_peer_test sim_engine_runner_test sim_camera_node_test sim_engine_hub_test
  connector_routed_server_test sim_websocket_api_test sim_engine_agents_test
  toolbox_legacy_spec_tables_test runner_resource_set_test vastrel-sim"
tsan_tests='^(sdk_capi_agents_test|ResourceSet\.|Async|TimeDriver|HostTask|AgentRun|AgentSharedGraph\.|Connector\.|ProjectGraphs|LocalProject|AgentServices|MavlinkUdp|MavlinkAgent|MavlinkPeer\.Agent|ApiModules|LogNamespace|Remote(Requests|Discovery|NodeInit|Plugins|Nodes)\.|PluginRegistry\.|Ros2Dds|Ros2NodePerAgent|Ros2Messages|DebugLoop|GraphGlobals|AgentNodes\.|Centrifugo|HubRecords|HubRest|HubProject|HubLink|SimCommands\.|EngineRunner\.|CameraNode\.|AgentCameraRun\.|EngineHub\.|EngineAgents\.|SpecTables\.|RoutedServerTest\.|RoutedServerBounds\.|WebSocketApi\.)'
{
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVSR_TSAN=ON -DVSR_BENCH=OFF &&
    cmake --build "$root/build/tsan" -j "$jobs" --target $tsan_targets &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
      run_ctest "$root/build/tsan" -R "$tsan_tests" --timeout 300
} || fail "thread sanitizer build or its tests
$(failed_tests "$root/build/tsan")"
free_build "$root/build/tsan"
echo "== fuzzing (60 s: graph loader, MAVLink frames, protocol reader, script values) =="
bash "$root/fuzz/run.sh" 60 || fail "fuzzing"
if [ -n "$retried" ]; then
  echo "== passed only when run again =="
  echo "${retried#?}"
fi
if [ $status -ne 0 ]; then
  echo "== failed =="
  echo "${failures#?}"
  echo "tests FAILED"
else
  echo "all test runs passed"
fi
exit $status
