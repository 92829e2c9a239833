#!/usr/bin/env bash
# Makes the release zip a VJ installs: the product DLL, the install note, the
# MediaPipe NOTICE and the third-party notices with their licence texts.
#   scripts/release.sh [--dll FILE] [--out ZIP]
# Without --dll it builds the DLL in build/windows (MinGW-w64, as
# scripts/test-windows.sh does; installing what it misses, as root) and packs
# build/windows/bin/QevFXDrumprint.dll. Default ZIP: out/QevFXDrumprint-1.0-win64.zip.
# GLEW's licence comes from the Debian source package the Windows build compiles
# (QEV_GLEW_SOURCE_DIR, default third_party/glew-src).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dll=""
out="$root/out/QevFXDrumprint-1.0-win64.zip"
while [ $# -gt 0 ]; do
  case "$1" in
    --dll) dll=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "release.sh: unknown argument '$1' (--dll FILE, --out ZIP)" >&2; exit 2 ;;
  esac
done
glew=${QEV_GLEW_SOURCE_DIR:-$root/third_party/glew-src}

if [ -z "$dll" ]; then
  bash "$root/scripts/setup.sh" all
  bash "$root/scripts/fetch-glew-source.sh" "$glew"
  build="$root/build/windows"
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCH=OFF -DQEV_GLEW_SOURCE_DIR="$glew" >/dev/null
  cmake --build "$build" -j"${QEV_JOBS:-2}" --target QevFXDrumprint >/dev/null
  dll="$build/bin/QevFXDrumprint.dll"
fi
need() {
  [ -f "$1" ] || { echo "release.sh: $1 is missing${2:+ ($2)}" >&2; exit 1; }
}
need "$dll" "build the Windows DLL first"
need "$glew/LICENSE.txt" "run scripts/fetch-glew-source.sh"
need /usr/share/doc/gcc-mingw-w64-base/copyright "install gcc-mingw-w64-base"
need /usr/share/doc/mingw-w64-common/copyright "install mingw-w64-common"
command -v zip >/dev/null || { echo "release.sh: zip is missing (apt-get install zip)" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$dll" "$stage/QevFXDrumprint.dll"
cp "$root/release/INSTALL.txt" "$root/release/NOTICE.txt" "$root/release/THIRD-PARTY-NOTICES.txt" "$stage/"
mkdir "$stage/licenses"
cp "$root/nn/models/LICENSE" "$stage/licenses/Apache-2.0.txt"
cp "$glew/LICENSE.txt" "$stage/licenses/GLEW.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licenses/gcc-mingw-w64-copyright.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/licenses/mingw-w64-copyright.txt"
# Text files with Windows line ends, for Notepad.
for f in "$stage"/*.txt "$stage"/licenses/*.txt; do sed -i 's/\r*$/\r/' "$f"; done

# Built beside the target and renamed when complete.
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
rm -f "$out.part"
(cd "$stage" && zip -q -X -r "$out.part" QevFXDrumprint.dll INSTALL.txt NOTICE.txt THIRD-PARTY-NOTICES.txt licenses)
mv "$out.part" "$out"
echo "$out"
