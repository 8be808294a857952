#!/usr/bin/env bash
# The desktop integration files validate, and an install into a staging prefix puts the
# executables beside the files they look for.
# Usage: packaging.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
desktop-file-validate "$src/packaging/org.layerquill.Layerquill.desktop"
appstreamcli validate --no-net "$src/packaging/org.layerquill.Layerquill.metainfo.xml"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
lib="$stage/usr/lib/layerquill"
for f in layerquill layerquill-canvas layerquill-stack HAND-M.CUR drag.ico Samples; do
  [ -e "$lib/$f" ] || { echo "FAIL: $f not installed beside the program"; exit 1; }
done
for p in layerquill layerquill-stack; do
  [ -L "$stage/usr/bin/$p" ] && [ -x "$stage/usr/bin/$p" ] || { echo "FAIL: no $p on the PATH"; exit 1; }
done
[ -f "$stage/usr/share/man/man1/layerquill-stack.1" ] || { echo "FAIL: no layerquill-stack man page"; exit 1; }
grep -q "^Exec=/usr/lib/layerquill/layerquill-canvas$" "$stage/usr/share/dbus-1/services/org.layerquill.Canvas.service"
for s in 32 48 128 256; do
  [ -f "$stage/usr/share/icons/hicolor/${s}x${s}/apps/org.layerquill.Layerquill.png" ] || { echo "FAIL: icon $s"; exit 1; }
done
echo "installed layout is complete"
