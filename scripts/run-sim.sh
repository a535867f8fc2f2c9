#!/usr/bin/env bash
# Sets up, builds and runs the simulator (headless where no display is present).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# The larger sources take two to three gigabytes each to compile: keep the number of
# parallel jobs within memory.
mem_gb=$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(nproc)
if [ $((mem_gb / 3)) -lt "$jobs" ]; then jobs=$((mem_gb / 3)); fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi
# Configured once: the build itself configures again when a CMakeLists.txt changes, so a
# later call only builds what changed since.
if [ ! -f "$root/build/release/build.ninja" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$root/build/release" -j "$jobs"
sim="$root/build/release/src/vastrel-sim"
if [ -x "$sim" ]; then
  cd "$root"
  if [ -z "${DISPLAY:-}" ]; then exec "$sim" --headless "$@"; else exec "$sim" "$@"; fi
fi
echo "vastrel-sim is not built yet: the engine libraries and tests were built in build/release."
