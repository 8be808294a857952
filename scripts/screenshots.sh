#!/usr/bin/env bash
# Draws the README's pictures on a private X server: the main window after the sample files
# were inserted, and the host's window with the document that run built; then the host's
# window on a stack of the samples, on the offscreen platform. It installs the
# build into a staging prefix and runs the end-to-end samples scenario, which checks the
# document before it takes the pictures. Usage: screenshots.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
[ -x "$build/bin/layerquill" ] || { echo "no $build/bin/layerquill: build first (make build)" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
scripts/xvfb-session.sh --wm dbus-run-session -- \
  tests/e2e/scenarios.py --prefix "$stage" --screenshots docs samples
# The host's window on a stack of the samples, drawn on the offscreen platform.
cmake --build "$build" --target lq_windowshot >/dev/null
"$build/bin/lq_windowshot" data/Samples docs/stack-window.png docs/stack-median.png
echo "wrote docs/main-window.png, docs/host-document.png, docs/stack-window.png and docs/stack-median.png"
