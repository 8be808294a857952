#!/usr/bin/env bash
# The program on a real X server: its window appears titled "Layerquill" with a
# 536 x 583 client area, and the first start wrote Size=1 to the settings file.
# Usage: real_window.sh BIN_DIR
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
export XDG_CONFIG_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT

check() {
  "$bin/layerquill" &
  pid=$!
  win=""
  for _ in $(seq 200); do
    win=$(xdotool search --onlyvisible --name '^Layerquill$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    sleep 0.05
  done
  if [ -z "$win" ]; then echo "FAIL: no window titled Layerquill"; kill $pid; exit 1; fi
  size=$(xwininfo -id "$win" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
  kill $pid
  wait $pid 2>/dev/null || true
  [ "$size" = "536x583" ] || { echo "FAIL: client area $size, expected 536x583"; exit 1; }
  grep -qx 'Size=1' "$XDG_CONFIG_HOME/Varneth.ini" || { echo "FAIL: Size=1 not stored"; cat "$XDG_CONFIG_HOME/Varneth.ini"; exit 1; }
  echo "window 536x583 titled Layerquill; Size=1 stored"
}
export -f check
export bin XDG_CONFIG_HOME
"$here/../../scripts/xvfb-session.sh" --wm bash -c check
