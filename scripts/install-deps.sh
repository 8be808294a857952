#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need, and only those
# that are missing. Quick when everything is there. Needs root (or sudo) when it installs.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config make
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 libqt6test6 libgl-dev libvulkan-dev libxkbcommon-dev
  qt6-image-formats-plugins
  libvips-dev libzip-dev libisal-dev libturbojpeg0-dev libxcb1-dev
  # layer alignment: only the OpenCV modules it uses
  libopencv-core-dev libopencv-imgproc-dev libopencv-features2d-dev libopencv-calib3d-dev
  libopencv-video-dev
  # colour profiles: checked with lcms (converted through vips); a wide-gamut test profile
  liblcms2-dev icc-profiles-free
  # tests: a private session bus, an X server, Arial's metrics, reference tools
  dbus xvfb xauth x11-utils xdotool openbox fonts-liberation imagemagick ccache
  desktop-file-utils appstream
  # end-to-end tests: message texts read through the accessibility tree, the host over D-Bus
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-dbus
  # layered-file tests: independent readers and writers (GIMP, ag-psd on Node, Python), fuzzing;
  # GIMP is also an automation host (LAYERQUILL_HOST=gimp), tested through gimp-console-2.10
  gimp python3 clang libclang-rt-14-dev
  # make lint
  clang-tidy clang-format
)
# Node and npm may come from another repository than Debian's: take whatever is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
