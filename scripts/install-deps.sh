#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Usage: install-deps.sh [extra-package ...]
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    libarmadillo-dev libjpeg-dev libgif-dev libpng-dev zlib1g-dev
    libcli11-dev libhdf5-dev nlohmann-json3-dev libtomlplusplus-dev libssl-dev
    libgtest-dev libbenchmark-dev
    python3 python3-dev python3-venv python3-numpy python3-scipy python3-matplotlib python3-pytest python3-h5py pybind11-dev
    libopenmpi-dev openmpi-bin librsvg2-bin librsvg2-dev libcairo2-dev poppler-utils
    doxygen python3-sphinx
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}"
    echo "Install them with:"
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}"
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
