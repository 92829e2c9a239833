#!/usr/bin/env bash
# The release zip: exactly the files a VJ installs and the notices, and the DLL in
# it byte for byte the one this tree built and tested.
# Usage: release_zip_test.sh <scripts/release.sh> <tested DLL> <GLEW source dir> <scratch folder>
set -uo pipefail
release=$1
dll=$2
glew=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
QEV_GLEW_SOURCE_DIR=$glew bash "$release" --dll "$dll" --out "$work/release.zip" >"$work/release.log" 2>&1 ||
  { echo "FAIL: release.sh failed:"; cat "$work/release.log"; exit 1; }
fail=0
want='INSTALL.txt
NOTICE.txt
QevFXDrumprint.dll
THIRD-PARTY-NOTICES.txt
licenses/
licenses/Apache-2.0.txt
licenses/GLEW.txt
licenses/gcc-mingw-w64-copyright.txt
licenses/mingw-w64-copyright.txt'
got=$(unzip -Z1 "$work/release.zip" | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
  echo "FAIL: the zip holds:"
  echo "$got"
  fail=1
fi
mkdir "$work/unpacked"
(cd "$work/unpacked" && unzip -q "$work/release.zip")
cmp "$dll" "$work/unpacked/QevFXDrumprint.dll" || { echo "FAIL: the DLL in the zip is not $dll"; fail=1; }
# The notes say what they must.
grep -q 'Extra Effects' "$work/unpacked/INSTALL.txt" || { echo "FAIL: INSTALL.txt names no plugin folder"; fail=1; }
grep -q 'rescan' "$work/unpacked/INSTALL.txt" || { echo "FAIL: INSTALL.txt does not say to restart or rescan"; fail=1; }
grep -q 'converted' "$work/unpacked/NOTICE.txt" || { echo "FAIL: NOTICE.txt does not say the models were converted"; fail=1; }
grep -q 'Apache License' "$work/unpacked/licenses/Apache-2.0.txt" || { echo "FAIL: no Apache licence text"; fail=1; }
grep -q 'OpenGL Extension Wrangler' "$work/unpacked/licenses/GLEW.txt" || { echo "FAIL: no GLEW licence text"; fail=1; }
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$work/unpacked/licenses/gcc-mingw-w64-copyright.txt" ||
  { echo "FAIL: no GCC Runtime Library Exception"; fail=1; }
grep -q 'winpthreads' "$work/unpacked/licenses/mingw-w64-copyright.txt" || { echo "FAIL: no winpthreads licence"; fail=1; }
[ $fail = 0 ] && echo "ok: $(unzip -Z1 "$work/release.zip" | wc -l) entries, DLL $(stat -c %s "$dll") bytes"
exit $fail
