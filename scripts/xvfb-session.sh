#!/usr/bin/env bash
# Runs a command on a private Xvfb display (a free one, chosen by the server), optionally
# with a small window manager: xvfb-session.sh [--wm] COMMAND...
# The display goes away with the command.
set -euo pipefail
wm=0
if [ "${1:-}" = "--wm" ]; then wm=1; shift; fi
tmp=$(mktemp -d)
trap 'kill ${wm_pid:-} ${xvfb_pid:-} 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start:" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
if [ $wm -eq 1 ]; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  sleep 0.3
fi
"$@"
