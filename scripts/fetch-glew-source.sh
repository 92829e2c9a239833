#!/usr/bin/env bash
# Fetches the GLEW 2.2.0 sources for the Windows build from Debian's `glew` source
# package (apt-get source) and unpacks them into a directory that git ignores.
# Adds a deb-src entry for bookworm main to the apt sources when none is there.
# Usage: scripts/fetch-glew-source.sh [destination]   (default: third_party/glew-src)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:-$here/third_party/glew-src}
want=2.2.0

have_version() {
  [ -f "$1/src/glew.c" ] && [ -f "$1/include/GL/glew.h" ] && [ -f "$1/include/GL/wglew.h" ] &&
    grep -q "^Version: $want" "$1/.qev-provenance" 2>/dev/null
}

if have_version "$dest"; then
  echo "fetch-glew-source: GLEW $want already in $dest"
  exit 0
fi

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian 12 keeps its sources in deb822 form (/etc/apt/sources.list.d/debian.sources);
# older set-ups use one-line entries. Either way, apt-cache showsrc tells whether
# any deb-src entry is active.
if ! apt-cache showsrc glew >/dev/null 2>&1 || [ -z "$(apt-cache showsrc glew 2>/dev/null)" ]; then
  echo "fetch-glew-source: adding a deb-src entry for bookworm main"
  as_root tee /etc/apt/sources.list.d/qev-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -qq
fi

pkgver=$(apt-cache showsrc glew | sed -n 's/^Version: //p' | sort -V | tail -n1)
case "$pkgver" in
  "$want"-*) ;;
  *) echo "fetch-glew-source: Debian's glew source is '$pkgver', expected $want" >&2; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq "glew=$pkgver" >/dev/null 2>&1) || {
  echo "fetch-glew-source: apt-get source glew=$pkgver failed" >&2
  (cd "$work" && apt-get source "glew=$pkgver") >&2 || true
  exit 1
}
src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "glew-$want*" | head -n1)
if [ -z "$src" ] || [ ! -f "$src/src/glew.c" ]; then
  echo "fetch-glew-source: unpacked sources have no src/glew.c" >&2
  exit 1
fi
# The unpacked sources must agree with the package version (glewGetString's table).
if ! grep -q "(const GLubyte\*)\"$want\"" "$src/src/glew.c"; then
  echo "fetch-glew-source: src/glew.c is not GLEW $want" >&2
  exit 1
fi

rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
mv "$src" "$dest"
{
  echo "Source: Debian source package glew (bookworm main), fetched with apt-get source"
  echo "Version: $pkgver"
  echo "Licence: see LICENSE.txt (Modified BSD, Mesa 3-D / MIT, Khronos)"
} >"$dest/.qev-provenance"
echo "fetch-glew-source: GLEW $pkgver in $dest"
