#!/usr/bin/env bash
# Fuzzes the command dispatcher with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the committed corpus.
#   scripts/fuzz.sh [seconds]      default 600
# New inputs go to build-fuzz/corpus-new; crashes to build-fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-600}
scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERROWYN_FUZZ=ON -DFERROWYN_SANITIZE=ON -DFERROWYN_DESKTOP=OFF >/dev/null
cmake --build build-fuzz --target ferrowyn_dispatcher_fuzzer
mkdir -p build-fuzz/corpus-new build-fuzz/crashes
cp -n fuzz/corpus/* build-fuzz/corpus-new/ 2>/dev/null || true
TMPDIR=${TMPDIR:-/dev/shm} ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build-fuzz/fuzz/ferrowyn_dispatcher_fuzzer build-fuzz/corpus-new \
  -dict=fuzz/dispatcher.dict -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=30 \
  -artifact_prefix=build-fuzz/crashes/ -print_final_stats=1
