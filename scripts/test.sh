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

# The presets "test" and "asan" (CMakePresets.json): no debug information in the plain
# build, line tables only in the sanitized one.
for preset in test asan; do
  cmake --preset "$preset" "${launcher[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
for preset in test asan; do
  echo "== tests in build/$preset"
  ctest --preset "$preset" -j "$jobs" "$@" || status=1
done
exit $status
