#!/usr/bin/env bash
# Sets up, builds and starts the program in build/bin, beside ombrix.so and torre.jpg.
# Without a camera it offers the demo clip as the device "Demo clip". Without a display it
# runs under Xvfb on the demo clip, presses "Capture", saves a PNG of the window after 250
# frames and prints its path (MATTECAST_SNAPSHOT chooses the file).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
bash scripts/setup.sh
cache=$(bash scripts/fetch-test-data.sh) || { echo "run: the picture and the demo clip could not be fetched" >&2; cache=""; }
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target mattecast

clip="$cache/usr/share/doc/opencv-doc/examples/data/vtest.avi"
demo=""
[ -n "$cache" ] && [ -f "$clip" ] && demo="Demo clip=$clip"

cd build/bin
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  [ -n "$demo" ] || { echo "run: no display and no demo clip" >&2; exit 1; }
  snapshot="${MATTECAST_SNAPSHOT:-$repo/build/mattecast-snapshot.png}"
  echo "No display: running under Xvfb on the demo clip; the window is saved after 250 frames."
  VISTREL_TEST_DEVICES="$demo" MATTECAST_SNAPSHOT="$snapshot" \
    xvfb-run -a -s "-screen 0 1024x768x24" ./mattecast "$@"
  echo "$snapshot"
  exit 0
fi
if [ -z "${VISTREL_TEST_DEVICES:-}" ] && ! compgen -G "/dev/video*" >/dev/null && [ -n "$demo" ]; then
  echo "No camera found: the demo clip is offered as the device \"Demo clip\"."
  export VISTREL_TEST_DEVICES="$demo"
fi
exec ./mattecast "$@"
