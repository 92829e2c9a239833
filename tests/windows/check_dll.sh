#!/usr/bin/env bash
# Checks a plugin DLL as FFGL hosts will meet it: a PE32+ x86-64 DLL that exports
# exactly plugMain and SetLogCallback and imports nothing but Windows system DLLs
# (a runtime DLL the user lacks would keep the plugin from loading at all).
# Usage: check_dll.sh <objdump> <file.dll>
set -euo pipefail
objdump=$1
dll=$2

# Windows system DLLs present on every Windows 10/11 installation.
allowed="kernel32.dll msvcrt.dll opengl32.dll user32.dll gdi32.dll advapi32.dll"

fail=0
headers=$("$objdump" -f "$dll")
details=$("$objdump" -p "$dll")

grep -q "file format pei-x86-64" <<<"$headers" || { echo "FAIL: not a PE x86-64 file"; fail=1; }
grep -qE "^Magic[[:space:]]+020b" <<<"$details" || { echo "FAIL: not PE32+ (optional header magic)"; fail=1; }
grep -qE "^Characteristics.*" <<<"$details" &&
  grep -A12 "^Characteristics" <<<"$details" | grep -q "DLL" || { echo "FAIL: the DLL flag is not set"; fail=1; }

# Export table: the name rows between "[Ordinal/Name Pointer] Table" and the next blank line.
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && NF==0{on=0} on{print $NF}' <<<"$details" | sort)
want_exports=$(printf '%s\n' SetLogCallback plugMain | sort)
if [ "$exports" != "$want_exports" ]; then
  echo "FAIL: exports are [$(echo $exports)], expected exactly [$(echo $want_exports)]"
  fail=1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$details" | tr 'A-Z' 'a-z' | sort -u)
if [ -z "$imports" ]; then
  echo "FAIL: no import table found"
  fail=1
fi
for dll_name in $imports; do
  case " $allowed " in
    *" $dll_name "*) ;;
    *) echo "FAIL: imports $dll_name, which is not a Windows system DLL on the allow-list"; fail=1 ;;
  esac
done

echo "$(basename "$dll"): $(stat -c %s "$dll") bytes; exports: $(echo $exports); imports: $(echo $imports)"
exit $fail
