#!/usr/bin/env bash
# Installs, builds and runs every test twice: plainly (gcc), then under
# AddressSanitizer and UndefinedBehaviorSanitizer (clang), where the fuzz
# targets also run briefly. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Tests that need root or namespaces fail here instead of skipping.
export QUILL_STRICT_TESTS=1

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

# clang, so the same build also carries the fuzz targets. A tree configured
# with another compiler is made anew.
if [[ -f build-sanitize/CMakeCache.txt ]] &&
   ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-sanitize/CMakeCache.txt; then
  rm -rf build-sanitize
fi
CC=clang-14 CXX=clang++-14 scripts/build.sh build-sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs"
