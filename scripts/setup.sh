#!/usr/bin/env bash
# Installs the Debian packages listed in deps/apt-packages.txt that are missing, then the
# npm packages of the test peers (tests/peers/*/package-lock.json) with `npm ci`.
# A line "pkg  # if-missing: cmd" installs pkg only when cmd is not on PATH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
missing=()
while IFS= read -r line; do
  pkg=$(printf '%s' "$line" | sed 's/\s*#.*//; s/^\s*//; s/\s*$//')
  [ -z "$pkg" ] && continue
  cmd=$(printf '%s' "$line" | sed -n 's/.*#\s*if-missing:\s*\([^ ]*\).*/\1/p')
  if [ -n "$cmd" ] && command -v "$cmd" >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done <"$root/deps/apt-packages.txt"
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  echo "installing: ${missing[*]}"
  if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
    "${sudo_cmd[@]}" apt-get update
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi
# Test peers: exactly what their lock files name, installed again only when the lock changed.
for lock in "$root"/tests/peers/*/package-lock.json; do
  [ -e "$lock" ] || continue
  dir=$(dirname "$lock")
  stamp=$dir/node_modules/.package-lock.json
  if [ -e "$stamp" ] && [ "$stamp" -nt "$lock" ]; then continue; fi
  echo "npm ci in ${dir#"$root"/}"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
done
