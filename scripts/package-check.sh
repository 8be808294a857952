#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get as a user would, runs the first-start
# and samples scenarios end to end against /usr/lib/layerquill/layerquill, and removes the
# package again. Needs root (or sudo); refuses to touch a layerquill that is already
# installed. Usage: package-check.sh [BUILD_DIR]   (default build/package, a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if dpkg-query -W -f='${Status}' layerquill 2>/dev/null | grep -q 'install ok installed'; then
  echo "layerquill is installed on this machine already; not replacing it" >&2
  exit 1
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLQ_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/layerquill_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$PWD/$build"/layerquill_*.deb)
echo "== $(basename "$deb"):"
dpkg-deb -f "$deb" Depends Recommends

trap '"${sudo[@]}" apt-get remove -y -qq layerquill >/dev/null' EXIT
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
[ -x /usr/lib/layerquill/layerquill ] && [ -L /usr/bin/layerquill ] \
  || { echo "FAIL: the package did not install /usr/lib/layerquill/layerquill and /usr/bin/layerquill" >&2; exit 1; }
grep -qx 'Exec=/usr/lib/layerquill/layerquill-canvas' /usr/share/dbus-1/services/org.layerquill.Canvas.service \
  || { echo "FAIL: the bus cannot start the installed host" >&2; exit 1; }

scripts/xvfb-session.sh --wm dbus-run-session -- tests/e2e/scenarios.py --prefix /usr first_start samples
echo "the installed package works"
