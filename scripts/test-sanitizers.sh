#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer and runs them,
# then runs the threaded engine suites under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
node scripts/build.js --tests --no-addon --debug --sanitize address,undefined --build-dir build-asan
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 900

node scripts/build.js --tests --no-addon --debug --sanitize thread --build-dir build-tsan
if [ -x build-tsan/nesk/nesk_tests ]; then
  TSAN_OPTIONS=halt_on_error=1 build-tsan/nesk/nesk_tests --gtest_filter='*Threaded*'
fi
