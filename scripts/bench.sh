#!/usr/bin/env bash
# Builds in release mode and runs every benchmark (executables named bench_* and scripts
# bench/*.sh), each printing "name: value unit" lines.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLQ_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"
export QT_QPA_PLATFORM=offscreen
run() {
  for b in build/bench/bin/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b"
  done
  for s in bench/*.sh; do
    [ -x "$s" ] || continue
    echo "== $(basename "$s")"
    "$s" build/bench/bin
  done
}
export -f run
dbus-run-session -- bash -c run
