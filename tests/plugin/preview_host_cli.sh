#!/usr/bin/env bash
# preview-host as a person uses it: each case is an exit code, a text its output
# must contain, and the arguments.
# Usage: preview_host_cli.sh <preview-host> <sample picture> <scratch folder>
set -uo pipefail
host=$1
sample=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
printf 'not a picture\n' >"$work/text.png"
export MESA_GL_VERSION_OVERRIDE=4.1 MESA_GLSL_VERSION_OVERRIDE=410

fail=0
check() {
  local code=$1 text=$2
  shift 2
  local out status
  out=$("$host" "$@" 2>&1)
  status=$?
  if [ "$status" != "$code" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: preview-host $* -> exit $status (want $code), output:"
    sed 's/^/    /' <<<"$out"
    echo "    (wanted the text: $text)"
    fail=1
  else
    echo "ok: preview-host $*"
  fi
}

check 0 '9  Edge Soft     standard  0.25     0..1    "Person"  "25 %"' --list
check 0 '"Teal + Pink"' --list
check 0 "$work/one.png" --in "$sample" --out "$work/one.png" --size 96x54 --warmup 2 \
  "Inks=Teal + Pink" "Paper=Kraft" "Offset=0.7"
check 0 'Offset = 28 px' --in "$sample" --out "$work/one.png" --size 32x32 --warmup 0 "Offset=0.7"
check 0 "$work/seq_0002.png" --in "$sample" --out "$work/seq.png" --size 32x32 --frames 3 --fps 60 --warmup 0
check 1 'cannot read' --in "$work/missing.png" --out "$work/x.png"
check 1 'cannot read' --in "$work/text.png" --out "$work/x.png"
check 2 "unknown parameter 'Colour'" --in "$sample" --out "$work/x.png" "Colour=Red"
check 2 "unknown option 'Mauve' for 'Inks'" --in "$sample" --out "$work/x.png" "Inks=Mauve"
check 2 "is not a number" --in "$sample" --out "$work/x.png" "Offset=lots"
check 2 'unknown option --colour' --colour
check 2 'give --list, or --in and --out' --in "$sample"
check 2 '--size wants WxH' --in "$sample" --out "$work/x.png" --size 0x10
check 1 'cannot load' --plugin "$work/nothing.so" --list
check 0 "$work/new/folder/x.png" --in "$sample" --out "$work/new/folder/x.png" --size 16x16 --warmup 0
check 1 'cannot write' --in "$sample" --out "$work/text.png/x.png" --size 16x16 --warmup 0

# Rendering below the clip's rate (no machine renders and writes 1000 frames a
# second): one note as it shows, and the last line says it again. (The Windows
# build ends its lines with CR LF.)
"$host" --in "$sample" --out "$work/fast/f.png" --size 320x180 --frames 30 --fps 1000 --warmup 0 2>&1 \
  >/dev/null | tr -d '\r' >"$work/below.err"
below="below the clip's 1000 fps: the mask's timing differs from a live host's"
if [ "$(grep -c "^preview-host: note: rendering at [0-9.]* fps, $below\$" "$work/below.err")" != 1 ] ||
   ! tail -n 1 "$work/below.err" | grep -qE "^preview-host: 30/30 frames in [0-9.]+ s, [0-9.]+ fps, $below *\$"; then
  echo "FAIL: rendering below the clip's rate, output:"
  sed 's/^/    /' "$work/below.err"
  fail=1
else
  echo "ok: rendering below the clip's rate is told"
fi

# A numbered sequence as input: the frames just written, played in order.
check 0 "$work/clip_0002.png" --in "$work/seq_%04d.png" --out "$work/clip.png" --warmup 0
cp "$work/seq_0000.png" "$work/mixed_1.png"
cp "$work/new/folder/x.png" "$work/mixed_2.png"
check 1 "not the size of the sequence's first picture" --in "$work/mixed_%d.png" --out "$work/x.png" --warmup 0
check 1 'neither' --in "$work/none_%03d.png" --out "$work/x.png"
check 1 'one number field' --in "$work/seq_%s.png" --out "$work/x.png"
check 1 'one number field' --in "$work/seq_%04d_%d.png" --out "$work/x.png"

for f in one.png seq_0000.png seq_0001.png seq_0002.png clip_0000.png clip_0001.png clip_0002.png; do
  [ -s "$work/$f" ] || { echo "FAIL: $f was not written"; fail=1; }
done
[ -e "$work/seq_0003.png" ] && { echo "FAIL: a fourth frame was written"; fail=1; }
[ -e "$work/clip_0003.png" ] && { echo "FAIL: the clip grew a fourth frame"; fail=1; }
exit $fail
