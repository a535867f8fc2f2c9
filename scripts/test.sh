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
# VSR_FREE_BUILDS=1 (set by CI) removes each build once its runs are done: the three builds
# together take some fifty gigabytes.
free_build() {
  if [ "${VSR_FREE_BUILDS:-0}" = 1 ]; then rm -rf "$1"; fi
}
run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}
echo "== normal build =="
run_suite "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
free_build "$root/build/release"
echo "== sanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DVSR_SANITIZE=ON -DVSR_BENCH=OFF || status=1
echo "== random C interface calls (60 s, sanitizer build) =="
bash "$root/fuzz/run_capi_random.sh" "$root/build/sanitize" 60 || status=1
free_build "$root/build/sanitize"
echo "== thread sanitizer: agents, runtime and connector =="
# Only the concurrent parts are built and run under ThreadSanitizer, to keep the run short.
tsan_targets="sdk_capi_agents_test connector_agent_test runner_async_runtime_test
  runner_async_channel_test runner_async_future_test runner_async_rwlock_test
  connector_mavlink_udp_test connector_mavlink_agent_test sim_api_modules_test
  connector_remote_node_test connector_remote_plugin_load_test sdk_plugin_registry_test
  connector_ros2_dds_test connector_ros2_message_test connector_agent_debug_test
  runner_graph_globals_threads_test connector_connector_nodes_agent_test
  connector_centrifugo_test connector_hub_rest_test connector_hub_link_test
  connector_mavlink_peer_test sim_engine_runner_test sim_camera_node_test sim_engine_hub_test
  connector_routed_server_test sim_websocket_api_test vastrel-sim"
tsan_tests='^(sdk_capi_agents_test|Async|TimeDriver|HostTask|AgentRun|Connector\.|ProjectGraphs|LocalProject|AgentServices|MavlinkUdp|MavlinkAgent|MavlinkPeer\.Agent|ApiModules|LogNamespace|Remote(Requests|Discovery|NodeInit|Plugins|Nodes)\.|PluginRegistry\.|Ros2Dds|Ros2NodePerAgent|Ros2Messages|DebugLoop|GraphGlobals|AgentNodes\.|Centrifugo|HubRecords|HubRest|HubProject|HubLink|SimCommands\.|EngineRunner\.|CameraNode\.|AgentCameraRun\.|EngineHub\.|RoutedServerTest\.|WebSocketApi\.)'
{
  cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVSR_TSAN=ON -DVSR_BENCH=OFF &&
    cmake --build "$root/build/tsan" -j "$jobs" --target $tsan_targets &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
      ctest --test-dir "$root/build/tsan" -j "$jobs" -R "$tsan_tests" --output-on-failure \
      --timeout 300
} || status=1
free_build "$root/build/tsan"
echo "== fuzzing (60 s: graph loader, MAVLink frames) =="
bash "$root/fuzz/run.sh" 60 || status=1
if [ $status -ne 0 ]; then echo "tests FAILED"; else echo "all test runs passed"; fi
exit $status
