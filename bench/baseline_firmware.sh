#!/usr/bin/env bash
# Builds the firmware images of an earlier revision (default: the controller before it slept,
# counted in integers and split its modules) into build/baseline/, for sleep_compare:
#   bench/baseline_firmware.sh [REVISION]
#   build/host/bench/sleep_compare build/baseline/src/build/firmware/firmware/Sudora/Sudora.elf \
#       build/firmware/firmware/Sudora/Sudora.elf
set -euo pipefail
rev=${1:-f018f68}
root=$(git rev-parse --show-toplevel)
out="$root/build/baseline"
rm -rf "$out/src"
mkdir -p "$out/src"
git -C "$root" archive "$rev" | tar -x -C "$out/src"
cd "$out/src"
cmake --preset firmware >/dev/null
cmake --build --preset firmware -j "${JOBS:-4}" --target Sudora >/dev/null
echo "$out/src/build/firmware/firmware/Sudora/Sudora.elf"
