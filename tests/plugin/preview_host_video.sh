#!/usr/bin/env bash
# preview-host with video files: a short clip made here from the sample photograph
# (the performer moving a known distance per frame), rendered live-paced and
# --fast, read back; progress lines; bad videos, a filling disk and bad pictures
# refused with the file named and a reason, leaving no file behind.
# Usage: preview_host_video.sh <preview-host> <clip-tool> <sample picture> <scratch folder>
set -uo pipefail
host=$1
tool=$2
sample=$3
work=$4
rm -rf "$work"
mkdir -p "$work"
export MESA_GL_VERSION_OVERRIDE=4.1 MESA_GLSL_VERSION_OVERRIDE=410
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}

# The clip: 160x96, 12 frames at 12 fps, the performer 4 px further right each frame.
step=4
"$tool" make "$sample" "$work/clip.mp4" 160 96 12 12 $step || { echo "FAIL: cannot make the clip"; exit 1; }
want=$("$tool" info "$work/clip.mp4")
[ "$want" = "160x96 12 frames 12/1 fps h264" ] || [ "$want" = "160x96 12 frames 12/1 fps mpeg4" ] ||
  bad "the test clip reads back as '$want'"
look=(Paper=White Grain=0 Scanlines=0)

# render NAME ARGS...: exit 0, the final progress line, and the output's frame
# count, size and rate equal to the input's.
render() {
  local name=$1
  shift
  "$host" --in "$work/clip.mp4" --out "$work/$name.mp4" --warmup 12 "${look[@]}" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  local status=$?
  [ $status = 0 ] || { bad "$name: exit $status"; sed 's/^/    /' "$work/$name.err"; return; }
  tail -n 1 "$work/$name.err" |
    grep -qE "^preview-host: 12/12 frames in [0-9.]+ s, [0-9.]+ fps(, below the clip's 12 fps: the mask's timing differs from a live host's)? *\$" ||
    bad "$name: last progress line: $(tail -n 1 "$work/$name.err")"
  grep -qF 'codec libx264' "$work/$name.err" || grep -qF 'codec mpeg4' "$work/$name.err" ||
    bad "$name: the codec used is not reported"
  local got
  got=$("$tool" info "$work/$name.mp4" | cut -d' ' -f1-5)
  [ "$got" = "$(cut -d' ' -f1-5 <<<"$want")" ] || bad "$name: output is '$got', input '$want'"
  [ -e "$work/$name.mp4.part" ] && bad "$name: the temporary file stayed"
  echo "ok: $name"
}
render paced
render fast --fast

# The print moves with the performer: 44 px over the clip, less the frames the mask
# trails by (a few when paced: the network runs beside the frames).
moved=$("$tool" track "$work/paced.mp4" $step | sed -n 's/^moved //p')
lag=$("$tool" track "$work/paced.mp4" $step | sed -n 's/^lag //p')
echo "paced: the print moved $moved px (performer: $((11 * step)) px), lag $lag frames"
awk -v m="$moved" -v s=$step 'BEGIN { exit !(m > 3 * s && m < 13 * s) }' || bad "paced: the print moved $moved px"
awk -v l="$lag" 'BEGIN { exit !(l > -1 && l < 8) }' || bad "paced: lag of $lag frames"

# A clip stored sideways (its display matrix asks for a quarter turn) comes out upright.
"$tool" make "$sample" "$work/turned.mp4" 64 48 3 12 1 48 90 >/dev/null
got=$("$tool" info "$work/turned.mp4" | cut -d' ' -f1-3)
[ "$got" = "48x64 3 frames" ] || bad "turned clip reads back as '$got'"
"$host" --in "$work/turned.mp4" --out "$work/upright.mp4" --warmup 0 --fast >/dev/null 2>"$work/turned.err" ||
  bad "turned clip: $(cat "$work/turned.err")"
grep -qF 'turned 90 degrees' "$work/turned.err" || bad "turned clip: no note of the turn"
got=$("$tool" info "$work/upright.mp4" | cut -d' ' -f1-3)
[ "$got" = "48x64 3 frames" ] || bad "turned clip renders as '$got'"

# --quiet: no progress and no notes; the file written is still listed.
"$host" --in "$work/clip.mp4" --out "$work/quiet.mp4" --warmup 0 --fast --quiet >"$work/quiet.out" 2>"$work/quiet.err" ||
  bad "quiet: failed"
[ -s "$work/quiet.err" ] && bad "quiet: printed $(head -n 2 "$work/quiet.err")"
grep -qxF "$work/quiet.mp4" "$work/quiet.out" || bad "quiet: the output is not listed"

# A video in, numbered PNGs out, and a sequence in, a video out.
"$host" --in "$work/clip.mp4" --out "$work/frames/f.png" --warmup 0 --fast --quiet >/dev/null || bad "video to PNGs failed"
n=$(ls "$work/frames" | grep -c '^f_00[0-9][0-9].png$')
[ "$n" = 12 ] || bad "video to PNGs wrote $n frames"
"$host" --in "$work/frames/f_%04d.png" --out "$work/seq.mov" --fps 25 --warmup 0 --fast --quiet >/dev/null ||
  bad "PNGs to video failed"
got=$("$tool" info "$work/seq.mov" | cut -d' ' -f1-5)
[ "$got" = "160x96 12 frames 25/1 fps" ] || bad "PNGs to video: '$got'"

# Refusals: exit code, a text the message must contain, the arguments.
check() {
  local code=$1 text=$2
  shift 2
  local out status
  out=$("$host" --quiet "$@" 2>&1)
  status=$?
  if [ "$status" != "$code" ] || ! grep -qF -- "$text" <<<"$out"; then
    bad "preview-host $* -> exit $status (want $code), output:"
    sed 's/^/    /' <<<"$out"
    echo "    (wanted the text: $text)"
  else
    echo "ok: $text"
  fi
}
head -c 3000 "$work/clip.mp4" >"$work/truncated.mp4"
python3 - "$work/clip.mp4" "$work/corrupt.mp4" <<'PY'
import sys
d = bytearray(open(sys.argv[1], 'rb').read())
for i in range(48, len(d) - 2000, 7):
    d[i] = (d[i] * 31 + 7) & 255
open(sys.argv[2], 'wb').write(d)
PY
# A clip in AVI whose codec tag no decoder knows.
"$tool" make "$sample" "$work/unknown.avi" 64 48 3 12 1 >/dev/null
python3 - "$work/unknown.avi" <<'PY'
import sys
p = sys.argv[1]
d = open(p, 'rb').read()
for tag in (b'H264', b'h264', b'FMP4', b'fmp4', b'XVID', b'xvid'):
    d = d.replace(tag, b'QEVX')
open(p, 'wb').write(d)
PY
printf 'no video here\n' >"$work/text.mp4"
check 1 "cannot read $work/truncated.mp4: cannot open" --in "$work/truncated.mp4" --out "$work/x.mp4"
check 1 "cannot read $work/corrupt.mp4: cannot decode frame" --in "$work/corrupt.mp4" --out "$work/x.mp4"
check 1 "cannot read $work/unknown.avi: no decoder for the video codec" --in "$work/unknown.avi" --out "$work/x.mp4"
check 1 "cannot read $work/text.mp4: cannot open" --in "$work/text.mp4" --out "$work/x.mp4"
check 1 "cannot read $work/missing.mp4: cannot open" --in "$work/missing.mp4" --out "$work/x.mp4"
check 1 "$work/x.mp4: a video needs an even width and height" --in "$work/clip.mp4" --out "$work/x.mp4" --size 31x31
check 1 "$work/x.qqq: no video container is known" --in "$work/clip.mp4" --out "$work/x.qqq"
# A disk that fills: the file-size limit stands in for it.
(ulimit -f 8; trap '' XFSZ; exec "$host" --quiet --in "$work/clip.mp4" --out "$work/full.mp4" --size 640x384 --fast \
  --warmup 0 --frames 24 Grain=1 >/dev/null 2>"$work/full.err")
status=$?
if [ $status = 1 ] && grep -qF "cannot write $work/full.mp4: " "$work/full.err"; then echo "ok: a full disk"; else
  bad "a full disk: exit $status, $(cat "$work/full.err")"
fi
(ulimit -f 8; trap '' XFSZ; exec "$host" --quiet --in "$work/clip.mp4" --out "$work/full.png" --size 640x384 --fast \
  --warmup 0 --frames 2 >/dev/null 2>"$work/fullpng.err")
grep -qF "cannot write $work/full_0000.png: cannot write: " "$work/fullpng.err" || bad "a full disk, PNG: $(cat "$work/fullpng.err")"
for f in x.mp4 x.qqq full.mp4 full.mp4.part full_0000.png full_0000.png.part; do
  [ -e "$work/$f" ] && bad "$f was left behind"
done

# Bad pictures: every refusal names the file and says why.
# A small JPEG (ffmpeg's test source, committed): stb's JPEG writer is not clean
# under UBSan.
cp "$(dirname "$0")/data/testsrc.jpg" "$work/good.jpg"
# A Huffman table of more than 256 codes (found by the picture fuzzer): the decoder
# would write past its tables.
cp "$(dirname "$0")/../fuzz/regressions/picture/jpeg-huffman-counts-over-256.jpg" "$work/huffman.jpg"
# A scan with Huffman tables the file never defined (found by the picture fuzzer):
# the decoder would read its uninitialised tables and past their ends.
cp "$(dirname "$0")/../fuzz/regressions/picture/jpeg-scan-with-undefined-huffman-table.jpg" "$work/undefined.jpg"
# An empty first image-data chunk (found by the picture fuzzer): the decoder would
# copy it to a null pointer. Empty chunks carry nothing and are skipped; a picture
# with no other image data is refused.
cp "$(dirname "$0")/../fuzz/regressions/picture/png-empty-first-image-data-chunk.png" "$work/emptychunk.png"
python3 - "$work/emptychunk.png" "$work/nodata.png" <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
out, p = d[:8], 8
while p < len(d):
    n = struct.unpack('>I', d[p:p + 4])[0]
    if not (d[p + 4:p + 8] == b'IDAT' and n > 0):
        out += d[p:p + 12 + n]
    p += 12 + n
open(sys.argv[2], 'wb').write(out)
PY
# A chunk that claims far more bytes than the file has (found by the picture fuzzer):
# the decoder would allocate the claimed length before finding the data missing.
cp "$(dirname "$0")/../fuzz/regressions/picture/png-chunk-longer-than-the-file.png" "$work/longchunk.png"
"$tool" picture "$work/wide.png" 16384 1
"$tool" picture "$work/wider.png" 16385 1
head -c 20000 "$sample" >"$work/truncated.png"
head -c 300 "$work/good.jpg" >"$work/truncated.jpg"
head -c 12 "$sample" >"$work/header.png"
: >"$work/empty.png"
printf 'not a picture\n' >"$work/text.png"
printf '\x89PNG\r\n\x1a\n' >"$work/signature.png"
while IFS='|' read -r file text; do
  check 1 "$work/$file: $text" --in "$work/$file" --out "$work/x.png" --warmup 0
done <<'TABLE'
truncated.png|truncated or corrupt PNG data (a chunk runs past the end of the file)
longchunk.png|truncated or corrupt PNG data (a chunk runs past the end of the file)
truncated.jpg|truncated or corrupt JPEG data
huffman.jpg|corrupt JPEG data (a Huffman table with more than 256 codes)
undefined.jpg|corrupt JPEG data (a scan with a Huffman table the file does not define)
header.png|truncated or corrupt PNG data
signature.png|truncated or corrupt PNG data
nodata.png|truncated or corrupt PNG data
empty.png|empty file
text.png|not a PNG or JPEG picture
missing.png|No such file or directory
wider.png|16385x1 is larger than this GL's largest texture
TABLE
check 0 "$work/x.png" --in "$work/wide.png" --out "$work/x.png" --size 64x8 --warmup 0
check 0 "$work/x.png" --in "$work/good.jpg" --out "$work/x.png" --warmup 0
check 0 "$work/x.png" --in "$work/emptychunk.png" --out "$work/x.png" --warmup 0
exit $fail
