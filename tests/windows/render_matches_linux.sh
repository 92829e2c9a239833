#!/usr/bin/env bash
# The sample rendered through the Windows DLL (under Wine) and through the Linux
# library, compared: network masks bit-identical, frame and refined mask within one
# 8-bit step (render-dump --compare says the figures). Two cases: the whole square
# picture (square network) and a 16:9 used part of it (landscape network, padded
# texture).
# Usage: render_matches_linux.sh <linux bin folder> <render-dump.exe> <test DLL> <picture> <scratch>
set -uo pipefail
linux_bin=$1
windows_dump=$2
windows_dll=$3
picture=$4
work=$5
here=$(cd "$(dirname "$0")/../.." && pwd)
prefix=${WINEPREFIX:-$(dirname "$(dirname "$windows_dll")")/wineprefix}
rm -rf "$work"
export MESA_GL_VERSION_OVERRIDE=4.1 MESA_GLSL_VERSION_OVERRIDE=410

fail=0
for case in square:  landscape:512x288; do
  name=${case%%:*}
  used=${case#*:}
  args=(--in "$picture")
  [ -n "$used" ] && args+=(--used "$used")
  mkdir -p "$work/$name/linux" "$work/$name/windows"
  echo "--- $name"
  if ! "$linux_bin/render-dump" --plugin "$linux_bin/QevFXDrumprintTest.so" "${args[@]}" --out "$work/$name/linux"; then
    echo "FAIL: the Linux rendering ($name)"
    fail=1
    continue
  fi
  if ! "$here/scripts/wine-run.sh" "$prefix" "$windows_dump" --plugin "$windows_dll" "${args[@]}" \
      --out "$work/$name/windows"; then
    echo "FAIL: the Windows rendering ($name)"
    fail=1
    continue
  fi
  "$linux_bin/render-dump" --compare "$work/$name/linux" "$work/$name/windows" || fail=1
done
exit $fail
