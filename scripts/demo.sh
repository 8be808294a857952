#!/usr/bin/env bash
# Builds and runs layerquill-stack on the bundled samples, with no window: the headless
# main job. Works without a display; without a session bus it brings a private one.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target layerquill-stack layerquill-canvas lq_samples
mkdir -p build/demo
out=$PWD/build/demo/samples.psd
run=(build/release/bin/layerquill-stack -o "$out" build/release/bin/Samples)
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  run=(dbus-run-session -- "${run[@]}")
fi
status=0
"${run[@]}" || status=$?
if [ "$status" -le 2 ] && [ -f "$out" ]; then
  echo "The samples, one layer each: $out"
fi
exit "$status"
