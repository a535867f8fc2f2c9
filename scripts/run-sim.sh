#!/usr/bin/env bash
# Sets up, builds and runs the simulator (headless where no display is present).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build/release" -j "$(nproc)"
sim="$root/build/release/src/vastrel-sim"
if [ -x "$sim" ]; then
  cd "$root"
  if [ -z "${DISPLAY:-}" ]; then exec "$sim" --headless "$@"; else exec "$sim" "$@"; fi
fi
echo "vastrel-sim is not built yet: the engine libraries and tests were built in build/release."
