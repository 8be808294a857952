#!/usr/bin/env bash
# Fuzzes the layered-file readers for a bounded time (FUZZ_SECONDS each, default 60).
# Builds with clang, libFuzzer and AddressSanitizer in build/fuzz. The working corpus grows
# in build/fuzz/corpus-*; fuzz/corpus/* (the regression files `make test` replays) seeds it.
# A crash is left in build/fuzz/crashes: add it to fuzz/corpus/<kind>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/crashes
status=0
for kind in psd ora; do
  mkdir -p "build/fuzz/corpus-$kind"
  echo "== fuzzing the $kind reader for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=0 "build/fuzz/bin/fuzz_$kind" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="build/fuzz/crashes/$kind-" -print_final_stats=1 \
    "build/fuzz/corpus-$kind" "fuzz/corpus/$kind" || status=1
done
exit $status
