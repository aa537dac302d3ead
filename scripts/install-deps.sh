#!/usr/bin/env bash
# Installs every Debian package tarvosk needs to build, test and run. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev libtomlplusplus-dev nlohmann-json3-dev libpng-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libhwy-dev
  libvulkan-dev libvulkan-volk-dev glslc mesa-vulkan-drivers vulkan-validationlayers vulkan-tools
  libglfw3-dev libimgui-dev libstb-dev xvfb xdotool imagemagick
  slurm-wlm munge
  clang-16 libclang-rt-16-dev clang-tidy-16
  libhdf5-dev libfreetype-dev fonts-dejavu-core libfftw3-dev
  python3 python3-numpy python3-h5py python3-pil python3-yt
  python3-dev pybind11-dev python3-pytest python3-matplotlib python3-nbclient python3-ipykernel python3-tqdm
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
