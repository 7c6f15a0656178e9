#!/usr/bin/env bash
# Sets up, builds and runs every test. MATTECAST_SANITIZE=1 builds with ASan and UBSan;
# MATTECAST_TSAN=1 builds with ThreadSanitizer and runs the tests of the threaded layers (the
# capture engine, the GStreamer element, the batch tool and the virtual camera), which must
# report nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build
flags=()
if [ "${MATTECAST_SANITIZE:-0}" = 1 ]; then
  build=build-sanitize
  flags+=(-DMATTECAST_SANITIZE=ON -DMATTECAST_BENCH=OFF)
  # Full stacks, so that the suppressions can tell library constructors' blocks apart.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-fast_unwind_on_malloc=0}"
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}"
fi
targets=()
selection=()
if [ "${MATTECAST_TSAN:-0}" = 1 ]; then
  build=build-tsan
  flags+=(-DMATTECAST_TSAN=ON -DMATTECAST_BENCH=OFF)
  targets+=(--target capture_tests gst_tests tools_tests virtualcam_tests)
  selection+=(-L '^(capture|gst|tools|virtualcam)$')
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" "${targets[@]}"
cd "$build" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 "${selection[@]}"
