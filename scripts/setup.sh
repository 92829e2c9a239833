#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Usage: scripts/setup.sh [linux|windows|all]   (default: all)
set -euo pipefail
what=${1:-all}

linux_pkgs=(cmake g++ make pkg-config python3 git
  libglew-dev libegl-dev libopengl-dev libegl-mesa0 libgl1-mesa-dri
  libgtest-dev libgmock-dev googletest libbenchmark-dev libstb-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev zip unzip
  clang libclang-rt-14-dev llvm)  # clang + libFuzzer + llvm-symbolizer: the fuzz tree
windows_pkgs=(g++-mingw-w64-x86-64-posix wine xvfb xauth dpkg-dev)

pkgs=()
case "$what" in
  linux) pkgs=("${linux_pkgs[@]}") ;;
  windows) pkgs=("${windows_pkgs[@]}") ;;
  all) pkgs=("${linux_pkgs[@]}" "${windows_pkgs[@]}") ;;
  *) echo "setup.sh: unknown target '$what' (linux, windows or all)" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup.sh: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
