#!/usr/bin/env bash
# Builds the plugin and the preview host, then renders the sample photograph
# (media/astronaut.png) through the plugin, loaded only through its exports as
# an FFGL host loads it. Extra arguments go to the preview host, e.g.
#   scripts/demo.sh "Inks=Teal + Pink" "Paper=Kraft"
# Given --in, it renders that instead (a picture, a numbered sequence or a video):
#   scripts/demo.sh --in my-clip.mp4 --out out/my-clip-drumprint.mp4
# Installs missing Debian packages first (as root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" linux

build="$root/build/release"
# The first build takes a while: its progress shows, and a configure that fails says why.
echo "demo: building the plugin and the preview host in $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; echo "demo: configuring $build failed" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target preview-host QevFXDrumprint

for a in "$@"; do
  if [ "$a" = --in ]; then
    exec "$build/bin/preview-host" "$@"
  fi
done
mkdir -p "$root/out"
out="$root/out/astronaut-drumprint.png"
"$build/bin/preview-host" --in "$root/media/astronaut.png" --out "$out" "$@"
echo "wrote $out"
