#!/usr/bin/env bash
# The sample rendered through the Windows DLL (under Wine) and through the Linux
# library, compared: network masks bit-identical, frame and refined mask within one
# 8-bit step (render-dump --compare says the figures).
# Usage: render_matches_linux.sh <linux bin folder> <render-dump.exe> <test DLL> <picture> <scratch>
set -uo pipefail
linux_bin=$1
windows_dump=$2
windows_dll=$3
picture=$4
work=$5
here=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work/linux" "$work/windows"
export MESA_GL_VERSION_OVERRIDE=4.1 MESA_GLSL_VERSION_OVERRIDE=410

"$linux_bin/render-dump" --plugin "$linux_bin/QevFXDrumprintTest.so" --in "$picture" --out "$work/linux" ||
  { echo "FAIL: the Linux rendering"; exit 1; }
"$here/scripts/wine-run.sh" "${WINEPREFIX:-$(dirname "$(dirname "$windows_dll")")/wineprefix}" \
  "$windows_dump" --plugin "$windows_dll" --in "$picture" --out "$work/windows" ||
  { echo "FAIL: the Windows rendering"; exit 1; }
"$linux_bin/render-dump" --compare "$work/linux" "$work/windows"
