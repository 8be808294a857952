#!/usr/bin/env bash
# Builds in release mode and runs every benchmark on a private session bus, each printing
# "name: value unit" lines (median, then the spread), then sums up the ratios to the goals.
# The pictures are made once under build/bench/corpus. Everything shown is also kept in
# build/bench/results.txt.
#
#   BENCH_QUICK=1      skip the slow peers (ImageMagick, GIMP)
#   BENCH_LARGE=0      skip the large run (150 photos into a host held to a quarter of
#                      their pixels, saved as PSB: about 6 GB written to build/bench/work)
#   BENCH_RUNS=N       repeats of each benchmark (defaults: 3 for the big ones, more for small)
#   BENCH_PEER_RUNS=N  repeats of each peer (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
export BIN=build/bench/bin CORPUS=build/bench/corpus WORK=build/bench/work
mkdir -p "$WORK"
"$BIN/bench-corpus" "$CORPUS"

run() {
  set -euo pipefail
  echo "== bench_limit"; "$BIN/bench_limit" "$CORPUS" "$WORK"
  echo "== bench_insert"; QT_QPA_PLATFORM=offscreen "$BIN/bench_insert" "$CORPUS" "$WORK"
  echo "== bench_cli"; "$BIN/bench_cli" "$BIN" "$CORPUS" "$WORK"
  echo "== bench_filelist"; QT_QPA_PLATFORM=offscreen "$BIN/bench_filelist"
  echo "== bench_addall"; QT_QPA_PLATFORM=offscreen "$BIN/bench_addall"
  echo "== bench_poster"; "$BIN/bench_poster" "$WORK"
  echo "== bench_preview"; "$BIN/bench_preview" "$CORPUS"
  echo "== bench_stack"; "$BIN/bench_stack" "$BIN" "$WORK"
  echo "== bench_startup"; scripts/xvfb-session.sh "$BIN/bench_startup" "$BIN"
  if [ "${BENCH_QUICK:-0}" != 1 ]; then
    echo "== peers"; bench/peers.sh "$CORPUS" "$WORK"
  fi
}
export -f run
dbus-run-session -- bash -c run | tee build/bench/results.txt
bench/summary.py build/bench/results.txt | tee -a build/bench/results.txt
