#!/usr/bin/env bash
# Runs the JavaScript tests against an addon built with AddressSanitizer and
# UndefinedBehaviorSanitizer, so that the class surface and the stores are checked on the
# paths that only JavaScript reaches. The sanitizer runtimes are preloaded into Node.js.
set -euo pipefail
cd "$(dirname "$0")/.."
node scripts/build.js --debug --werror --sanitize address,undefined --build-dir build-asan-addon

# A copy of the package whose build/ holds the sanitized addon.
pkg=$(mktemp -d)
trap 'rm -rf "$pkg"' EXIT
# Every entry point of the package (index.js, binding.js, ...), but no prebuilt binary: the
# loader must find the sanitized addon or fail.
cp package.json ./*.js ./*.mjs ./*.d.ts "$pkg"/
mkdir -p "$pkg/build" "$pkg/test" "$pkg/scripts"
cp scripts/install.js scripts/debian-packages.json "$pkg/scripts/"
cp build-asan-addon/tarnwell.node build-asan-addon/nesk.node "$pkg/build/"
cp -r test/js test/fixtures "$pkg/test/" 2>/dev/null || cp -r test/js "$pkg/test/"

runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# Node.js itself is not built for leak checking, so leaks are not reported.
LD_PRELOAD="$runtimes" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  node --test "$pkg/test/js/"
