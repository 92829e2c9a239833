#!/usr/bin/env bash
# The sample rendered through the Windows DLL (under Wine) and through the Linux
# library, compared: network masks bit-identical, frame and refined mask within one
# 8-bit step (render-dump --compare says the figures). Three cases: the whole square
# picture (square network), a 16:9 used part of it (landscape network, padded
# texture), and the picture a sixth of a dark stage's height tall (a far performer:
# the search tiles find her, her region and its closer looks follow her; render-dump
# keeps the worker in lock-step, so both builds analyse the same sequence of looks).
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
cases=("square|" "landscape|--used 512x288" "far|--stage 0.1667 --frames 120")
for case in "${cases[@]}"; do
  name=${case%%|*}
  read -r -a extra <<<"${case#*|}"
  args=(--in "$picture" "${extra[@]}")
  mkdir -p "$work/$name/linux" "$work/$name/windows"
  echo "--- $name"
  if ! linux_said=$("$linux_bin/render-dump" --plugin "$linux_bin/QevFXDrumprintTest.so" "${args[@]}" \
      --out "$work/$name/linux"); then
    echo "$linux_said"
    echo "FAIL: the Linux rendering ($name)"
    fail=1
    continue
  fi
  echo "$linux_said"
  # Masks of nobody would agree trivially.
  if ! grep -q ", person 1," <<<"$linux_said"; then
    echo "FAIL: the Linux rendering found nobody ($name)"
    fail=1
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
