#!/usr/bin/env bash
# The whole suite: a normal build and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, each run by CTest on Qt's offscreen platform inside a
# private D-Bus session. Extra arguments go to ctest (e.g. -L canvas).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLQ_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build/test
build build/asan -DLQ_SANITIZE=ON

status=0
for dir in build/test build/asan; do
  echo "== tests in $dir"
  dbus-run-session -- ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
done
exit $status
