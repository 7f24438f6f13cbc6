#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, then fuzzes each one for the given time.
#   scripts/fuzz.sh [seconds] [harness...]
# Seconds defaults to 60. With 0, every input of every seed corpus runs once and nothing is
# fuzzed: the regression run of CI. FUZZ_JOBS=N fuzzes each harness in N processes.
# New inputs go to build-fuzz/corpus/<harness>/, crashes, hangs and out-of-memory inputs
# to build-fuzz/findings/<harness>/; the seed corpora in fuzz/corpus/ are only read. A
# finding, once mended, is copied into its seed corpus under a name that says what it was.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

CC=clang CXX=clang++ node scripts/build.js --fuzz --no-addon --debug \
  --sanitize address,undefined --build-dir build-fuzz >/dev/null

if [ $# -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for source in fuzz/*_fuzzer.cpp; do
    name=$(basename "$source" .cpp)
    harnesses+=("${name%_fuzzer}")
  done
fi

# A 10 s hang or 2 GiB of memory is a finding, like a crash.
limits=(-timeout=10 -rss_limit_mb=2048)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for h in "${harnesses[@]}"; do
  binary=build-fuzz/fuzz/${h}_fuzzer
  seeds=fuzz/corpus/$h
  if [ ! -x "$binary" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: no harness or seed corpus named $h" >&2
    exit 2
  fi
  if [ "$seconds" -eq 0 ]; then
    echo "fuzz: $h: $(find "$seeds" -type f | wc -l) inputs"
    "$binary" "${limits[@]}" -runs=0 "$seeds" 2>"build-fuzz/$h.log" || {
      tail -n 60 "build-fuzz/$h.log" >&2
      status=1
    }
    continue
  fi
  mkdir -p "build-fuzz/corpus/$h" "build-fuzz/findings/$h"
  parallel=()
  if [ "${FUZZ_JOBS:-1}" -gt 1 ]; then
    parallel=(-fork="$FUZZ_JOBS" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  echo "fuzz: $h for ${seconds}s (log: build-fuzz/$h.log)"
  "$binary" "${limits[@]}" "${parallel[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$h/" "build-fuzz/corpus/$h" "$seeds" \
    >"build-fuzz/$h.log" 2>&1 || status=1
  tail -n 12 "build-fuzz/$h.log"
done
exit $status
