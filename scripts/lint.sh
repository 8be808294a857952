#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) over our own sources: every translation unit of
# app/, canvas/, cli/, core/, filelist/, insert/ and intake/, with the compile commands of the
# "lint" preset (configured only: clang-tidy needs no object files). Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset lint >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy -quiet -p build/lint -j "$(nproc)" "$PWD/(app|canvas|cli|core|filelist|insert|intake)/" \
  >"$log" 2>&1 || true
if grep -E "(warning|error): " "$log"; then
  echo "make lint: clang-tidy has findings (above)" >&2
  exit 1
fi
echo "make lint: clean"
