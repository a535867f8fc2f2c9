#!/usr/bin/env bash
# Runs the example headless to its end: the simulator on this folder's world graph, and the
# judge (drive.js), a WebSocket client that runs physics in lock-step, watches the drone and
# ends the run with session.exit. The exit status is the simulator's: 0 when the drone took
# off, reached the waypoint and landed there.
#
#   bash examples/fly-to-waypoint/run.sh
#
# VASTREL_SIM names another simulator binary (the default is the one scripts/run-sim.sh builds).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
sim=${VASTREL_SIM:-$root/build/release/src/vastrel-sim}
peers=$root/tests/peers/centrifuge/node_modules
if [ ! -x "$sim" ]; then
  echo "vastrel-sim not found at $sim: build it first (bash scripts/run-sim.sh)" >&2
  exit 2
fi
if [ ! -d "$peers/centrifuge" ] || ! command -v node >/dev/null; then
  echo "node or the npm centrifuge client is missing: run bash scripts/setup.sh" >&2
  exit 2
fi
log=$(mktemp)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  rm -f "$log"
}
trap cleanup EXIT
# Vehicle scripts and models are read from ./assets: run from the repository root.
cd "$root"
timeout 300 "$sim" --headless --port 0 "$here/world.json" >"$log" 2>&1 &
pid=$!
port=""
for _ in $(seq 600); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)
  if [ -n "$port" ] || ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the simulator did not start its API; its log:" >&2
  cat "$log" >&2
  exit 1
fi
NODE_PATH=$peers timeout 240 node "$here/drive.js" "ws://127.0.0.1:$port/"
driver=$?
wait "$pid"
status=$?
pid=""
if [ "$status" -ne 0 ] || [ "$driver" -ne 0 ]; then
  echo "the scenario failed (simulator status $status, judge status $driver); the simulator's log:" >&2
  cat "$log" >&2
  [ "$status" -ne 0 ] || status=1
fi
echo "vastrel-sim exited with status $status"
exit "$status"
