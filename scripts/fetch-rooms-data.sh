#!/usr/bin/env bash
# Fetches the pictures and clips of the rooms benchmark (bench/subject/rooms_bench)
# from Debian 12 packages (apt-get download, unpacked with dpkg-deb, nothing
# installed) into DEST, outside the project:
#   DEST/clips/  the real clips of the tuned set (too large for the project)
#   DEST/held/   the held-out people and rooms (kept outside so nobody tunes on them)
#   DEST/tuned/  the tuned pictures as bench/subject/rooms/ holds them (to re-make them)
# The panoramas of Blender's studio lights are cut to a 16:9 view and tone-mapped
# with ImageMagick (a fixed crop and -auto-level), so every file is reproducible.
# Usage: scripts/fetch-rooms-data.sh DEST
set -euo pipefail
dest=${1:?usage: fetch-rooms-data.sh DEST}
mkdir -p "$dest"/{clips,held,tuned,debs}
dest=$(cd "$dest" && pwd)
command -v convert >/dev/null || { echo "fetch-rooms-data: needs ImageMagick (apt-get install imagemagick)" >&2; exit 1; }

work=$dest/debs
cd "$work"
# apt's sandbox user must be able to write here.
chmod 777 "$work" 2>/dev/null || true
for p in opencv-doc tuxpaint-stamps-default tuxpaint-data blender-data python3-skimage; do
  ls ${p}_*.deb >/dev/null 2>&1 || apt-get download "$p"
  [ -d "x/$p" ] || { mkdir -p "x/$p" && dpkg-deb -x ${p}_*.deb "x/$p"; }
done

# OpenShot's example clips, from the libopenshot source package (needs a deb-src
# entry: scripts/fetch-glew-source.sh adds one).
if [ ! -d src/libopenshot-0.2.7 ]; then
  mkdir -p src && (cd src && apt-get source --download-only libopenshot >/dev/null &&
    tar xJf libopenshot_*.orig.tar.xz libopenshot-0.2.7/examples)
fi

ocv=x/opencv-doc/usr/share/doc/opencv-doc/examples/data
stamps=x/tuxpaint-stamps-default/usr/share/tuxpaint/stamps
templates=x/tuxpaint-data/usr/share/tuxpaint/templates
worlds=x/blender-data/usr/share/blender/datafiles/studiolights/world
skdata=x/python3-skimage/usr/lib/python3/dist-packages/skimage/data

# A 16:9 view of an equirectangular panorama: 455 x 256 from (x, 150), at 640 x 360,
# without the time stamps that would make each run's file differ.
view() {
  convert "$worlds/$1.exr" -crop "455x256+$2+150" +repage -auto-level -depth 8 -resize '640x360!' -strip \
    -define png:exclude-chunk=date,time "PNG24:$3"
}

cp "$ocv/vtest.avi" "$ocv/tree.avi" "$dest/clips/"

cp "$stamps/people/fireman240a.png" "$dest/tuned/fireman240a.png"
view interior 0 "$dest/tuned/hotel_room.png"
view courtyard 0 "$dest/tuned/courtyard.png"
view city 100 "$dest/tuned/parking.png"
cp "$ocv/leuvenA.jpg" "$dest/tuned/leuven_street.jpg"
cp "$ocv/building.jpg" "$dest/tuned/building.jpg"
cp "$ocv/home.jpg" "$dest/tuned/palace.jpg"

cp "$stamps/people/fireman200b.png" "$dest/held/fireman200b.png"
view forest 300 "$dest/held/forest_path.png"
view sunrise 600 "$dest/held/field_pylons.png"
cp "$skdata/motorcycle_left.png" "$dest/held/garage.png"
cp "$templates/sheep.jpg" "$dest/held/sheep_field.jpg"
cp "$templates/ocean_waves.jpg" "$dest/held/beach_waves.jpg"

osx=src/libopenshot-0.2.7/examples
cp "$osx/run.mp4" "$dest/held/marathon.mp4"
cp "$osx/test.avi" "$dest/held/sculpture_pan.avi"
cp "$osx/test_video.mp4" "$dest/held/highway.mp4"

cd "$dest"
sha256sum clips/* held/* tuned/*
echo "fetch-rooms-data: done; run rooms_bench --clips $dest/clips --held $dest/held"
