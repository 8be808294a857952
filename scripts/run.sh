#!/usr/bin/env bash
# Builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "layerquill needs a display (no DISPLAY or WAYLAND_DISPLAY is set); without one, try: xvfb-run -a make run" >&2
  exit 1
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/bin/layerquill
