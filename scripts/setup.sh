#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again; prints nothing when everything is already present.
set -euo pipefail

# qt6-qpa-plugins and fonts-dejavu-core show the windows; fonts-wine holds a Tahoma of the same
# text widths as the one the forms are laid out for; qt6-image-formats-plugins reads WebP and
# TIFF pictures; gstreamer1.0-libav decodes the demo clip; xvfb and xauth give the run command
# a display where there is none. pipewire, wireplumber and gstreamer1.0-pipewire publish the
# virtual camera; dbus gives the tests' own session manager its session bus.
packages=(
  build-essential cmake ninja-build pkg-config clang-format
  qt6-base-dev libgl-dev qt6-qpa-plugins fonts-dejavu-core fonts-wine qt6-image-formats-plugins
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-tools
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev liblcms2-dev libjpeg-turbo-progs
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  pipewire wireplumber gstreamer1.0-pipewire dbus
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
