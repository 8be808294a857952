#!/usr/bin/env bash
# Draws the README's pictures on a private X server: the main window with the sample
# files listed. Usage: screenshots.sh [BIN_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/bin}
[ -x "$bin/layerquill" ] || { echo "no $bin/layerquill: build first (make build)" >&2; exit 1; }
export XDG_CONFIG_HOME=$(mktemp -d)
trap 'rm -rf "$XDG_CONFIG_HOME"' EXIT
export bin out=$PWD/docs

shoot() {
  "$bin/layerquill" &
  pid=$!
  for _ in $(seq 200); do
    win=$(xdotool search --onlyvisible --name '^Layerquill$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && break
    sleep 0.05
  done
  # Where the client area starts on the screen (xdotool's own answer counts the frame).
  X=$(xwininfo -id "$win" | awk '/Absolute upper-left X/{print $4}')
  Y=$(xwininfo -id "$win" | awk '/Absolute upper-left Y/{print $4}')
  # "Load Sample/Example Files": 4080,3270 twips, 3840 x 405.
  xdotool mousemove $((X + 272 + 128)) $((Y + 218 + 13)) click 1
  sleep 1
  # The question whether to open the Samples folder: No.
  xdotool key Escape
  sleep 0.5
  xdotool mousemove $((X + 300)) $((Y + 400))
  sleep 0.3
  import -window "$win" "$out/main-window.png"
  kill $pid
}
export -f shoot
scripts/xvfb-session.sh --wm bash -c shoot
echo "wrote docs/main-window.png"
