#!/usr/bin/env bash
# Runs every test of the normal build: the C++ suites through CTest, then the JavaScript tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 600
node --test test/js/
