#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer and runs them,
# then runs the threaded engine suites under ThreadSanitizer, then builds and tests with Clang
# and runs every seed corpus of the fuzzers once.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
node scripts/build.js --tests --no-addon --debug --werror --sanitize address,undefined --build-dir build-asan
ctest --test-dir build-asan --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 900

node scripts/build.js --tests --no-addon --debug --sanitize thread --build-dir build-tsan
if [ -x build-tsan/nesk/nesk_tests ]; then
  TSAN_OPTIONS=halt_on_error=1 build-tsan/nesk/nesk_tests --gtest_filter='*Threaded*'
fi

# The code must also build warning-free with Clang; run its tests once more there.
if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ node scripts/build.js --tests --werror --build-dir build-clang
  ctest --test-dir build-clang --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 600
  bash scripts/fuzz.sh 0
fi
