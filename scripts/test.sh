#!/usr/bin/env bash
# The whole suite: a plain build and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, each run by CTest on Qt's offscreen platform, every test in a
# private D-Bus session of its own. Extra arguments go to ctest (e.g. -L canvas).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A compiler cache, when there is one, shared by every checkout of the project.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

build() { # dir, flags, extra cmake args...
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="$flags" \
    -DLQ_WERROR=ON -DLQ_BUILD_BENCH=OFF "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# No debug information in the plain build, line tables only in the sanitized one: they
# cost most of the compile time and the tests do not need more.
build build/test "-O0 -g0"
build build/asan "-O1 -g1 -fno-omit-frame-pointer" -DLQ_SANITIZE=ON

status=0
for dir in build/test build/asan; do
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || status=1
done
exit $status
