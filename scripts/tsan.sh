#!/usr/bin/env bash
# Builds the ThreadSanitizer tree (build-tsan, clang) and runs the ADS,
# controller and model tests in it: scripts/tsan.sh [ctest options...]
# Run by hand; the two builds of scripts/test.sh do not include it.
# JOBS caps the parallel compiles and tests (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
folders=(tests/ads tests/controller tests/model)

# A tree configured with another compiler is made anew.
if [[ -f build-tsan/CMakeCache.txt ]] &&
   ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build-tsan/CMakeCache.txt; then
  rm -rf build-tsan
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILL_TSAN=ON -DQUILL_BUILD_BENCH=OFF >/dev/null
targets=()
for folder in "${folders[@]}"; do
  targets+=($(sed -n 's/^quill_add_test(\([A-Za-z0-9_]*\).*/\1/p' "$folder/CMakeLists.txt"))
done
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"

# Every report fails its test (exit code 66); the reports stay in the log.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
status=0
for folder in "${folders[@]}"; do
  ctest --test-dir "build-tsan/$folder" --output-on-failure --no-tests=error -j "$jobs" "$@" || status=1
done
reports=0
for folder in "${folders[@]}"; do
  log=build-tsan/$folder/Testing/Temporary/LastTest.log
  [[ -f $log ]] || continue
  reports=$((reports + $(grep -c '^WARNING: ThreadSanitizer' "$log" || true)))
done
echo "ThreadSanitizer reports: $reports"
exit $status
