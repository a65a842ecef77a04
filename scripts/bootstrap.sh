#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
# Does nothing when all are there. Uses sudo when not run as root.
set -euo pipefail

packages=(
    make cmake g++ pkg-config
    gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
    libunicorn-dev libdw-dev libelf-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev libncurses-dev
    gdb-multiarch tmux sigrok-cli
    clang libxbyak-dev
    lcov valgrind
    python3
    libcpp-httplib-dev chromium
    librapidcheck-dev parallel qemu-system-arm
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "bootstrap: installing ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
