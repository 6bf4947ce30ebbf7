#!/usr/bin/env bash
# Page figures of the real program on collections of 1,000, 10,000 and
# 100,000 fragments (bench/page_bench.cpp says what is timed), on an Xvfb
# server of its own.
#   bench/bench-page.sh [build folder, default build] [fragments …]
# FERROWYN_BENCH_APP=<path of another build's ferrowyn-e2e-app> measures that
# one too, first, on the same collections in the same run (a before/after
# comparison). FERROWYN_BENCH_STEPS=1 prints where each program's time goes.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
shift || true
cmake --build "$BUILD" --target ferrowyn-e2e-app page_bench >/dev/null
args=()
if [ -n "${FERROWYN_BENCH_APP:-}" ]; then
  [ -x "$FERROWYN_BENCH_APP" ] || { echo "bench-page: no program at $FERROWYN_BENCH_APP" >&2; exit 1; }
  echo "before: $FERROWYN_BENCH_APP"
  args+=(--before "$FERROWYN_BENCH_APP")
fi
[ "${FERROWYN_BENCH_STEPS:-0}" != 0 ] && args+=(--steps)
echo "program: $BUILD/tests/ferrowyn-e2e-app"
exec tests/e2e/with-xvfb.sh "$BUILD/bench/page_bench" "$BUILD/tests/ferrowyn-e2e-app" "${args[@]}" "$@"
