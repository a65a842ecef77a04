#!/usr/bin/env bash
# Builds the Sudora image of an earlier revision (default f018f68: the controller before it slept,
# counted in integers and split its modules) under DIR (default build/baseline) and prints the
# image's path, for sleep_compare and event_log_compare.py:
#   bench/baseline_firmware.sh [REVISION [DIR]]
#   build/host/bench/sleep_compare "$(bench/baseline_firmware.sh)" build/firmware/firmware/Sudora/Sudora.elf
set -euo pipefail
rev=${1:-f018f68}
root=$(git rev-parse --show-toplevel)
out=${2:-$root/build/baseline}
rm -rf "$out/src"
mkdir -p "$out/src"
git -C "$root" archive "$rev" | tar -x -C "$out/src"
cd "$out/src"
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "${JOBS:-4}" --target Sudora >/dev/null
echo "$out/src/build/firmware/firmware/Sudora/Sudora.elf"
