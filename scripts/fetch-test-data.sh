#!/usr/bin/env bash
# Fetches the real pictures, clips and colour profiles the program, the tests and the benchmarks read,
# from Debian packages, into a cache folder outside the repository (never committed). Safe to run again:
# packages already unpacked are skipped. Prints the cache folder on success.
#   golang-1.19-src          image/testdata: baseline, progressive, CMYK, gray, chroma samplings
#   opencv-doc               examples/data: photographs of several sizes, the demo clip vtest.avi
#   libgs-common             ICC profiles, among them CMYK ones
#   lomiri-wallpapers-16.04  a 3264x2448 photograph: the program's torre.jpg, benchmarks
#   golang-1.19-src (again)  image/png/testdata/pngsuite: 16-bit, gray, palette and alpha PNGs
#   golang-golang-x-image-dev testdata: WebP, BMP and TIFF pictures beside PNG versions
set -euo pipefail

cache="${MATTECAST_TESTDATA:-${XDG_CACHE_HOME:-$HOME/.cache}/mattecast-testdata}"
mkdir -p "$cache/debs"

# package  path inside the package that we keep  [a name for a second path of one package]
wanted=(
  "golang-1.19-src ./usr/share/go-1.19/src/image/testdata"
  "opencv-doc ./usr/share/doc/opencv-doc/examples/data"
  "libgs-common ./usr/share/color/icc/ghostscript"
  "lomiri-wallpapers-16.04 ./usr/share/backgrounds"
  "golang-1.19-src ./usr/share/go-1.19/src/image/png/testdata/pngsuite pngsuite"
  "golang-golang-x-image-dev ./usr/share/gocode/src/golang.org/x/image/testdata"
)

for row in "${wanted[@]}"; do
  read -r pkg path key <<<"$row"
  stamp="$cache/.$pkg${key:+.$key}.done"
  [ -e "$stamp" ] && continue
  (cd "$cache/debs" && ls "${pkg}"_*.deb >/dev/null 2>&1 || apt-get download "$pkg" >/dev/null)
  deb=$(ls "$cache/debs/${pkg}"_*.deb | head -n1)
  # Unpack only the folder we need: the packages are large.
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$cache" "$path"
  rm -f "$deb"
  touch "$stamp"
done
echo "$cache"
