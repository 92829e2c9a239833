#!/usr/bin/env bash
# Renders the pictures the repository carries, with the project's own tools:
#   media/readme/astronaut-drumprint.png  the sample photograph through the plugin
#                                         (preview-host, default parameters)
#   media/readme/contact-sheet.jpg        every ink set and paper (contact-sheet),
#                                         scaled to 1280x768
#   media/thumbnail.png, ffgl/thumbnail.rgba
#                                         the 160x120 picture hosts show in their
#                                         effect browsers, embedded in the library
# Usage: tools/readme_pictures.sh [build folder, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target preview-host QevFXDrumprint contact-sheet thumbnail >/dev/null
export MESA_GL_VERSION_OVERRIDE=4.1 MESA_GLSL_VERSION_OVERRIDE=410

mkdir -p "$root/media/readme"
"$build/bin/preview-host" --quiet --in "$root/media/astronaut.png" --out "$root/media/readme/astronaut-drumprint.png" \
  --warmup 60 >/dev/null
"$build/bin/contact-sheet" "$root/media/astronaut.png" "$build/contact_sheet.png"
"$build/bin/thumbnail" "$build/contact_sheet.png" "$root/media/readme/contact-sheet.jpg" 1280 768
"$build/bin/thumbnail" "$root/media/readme/astronaut-drumprint.png" "$root/media/thumbnail.png" 160 120 \
  "$root/ffgl/thumbnail.rgba"
echo "wrote media/readme/astronaut-drumprint.png media/readme/contact-sheet.jpg media/thumbnail.png ffgl/thumbnail.rgba"
