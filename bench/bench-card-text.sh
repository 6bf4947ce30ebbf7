#!/usr/bin/env bash
# The time the real program takes to draw a card of one long unbroken run of
# text of 1, 4 and 24 MB, and a search in it, next to a card of 200 such
# characters (bench/card_text_bench.cpp says what is timed), on an Xvfb
# server of its own.
#   bench/bench-card-text.sh [build folder, default build] [MB …]
# FERROWYN_BENCH_APP=<path of another build's ferrowyn-e2e-app> measures that
# one too, first, in the same run (a before/after comparison).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
shift || true
cmake --build "$BUILD" --target ferrowyn-e2e-app card_text_bench >/dev/null
args=()
if [ -n "${FERROWYN_BENCH_APP:-}" ]; then
  [ -x "$FERROWYN_BENCH_APP" ] || { echo "bench-card-text: no program at $FERROWYN_BENCH_APP" >&2; exit 1; }
  echo "before: $FERROWYN_BENCH_APP"
  args+=(--before "$FERROWYN_BENCH_APP")
fi
echo "program: $BUILD/tests/ferrowyn-e2e-app"
exec tests/e2e/with-xvfb.sh "$BUILD/bench/card_text_bench" "$BUILD/tests/ferrowyn-e2e-app" "${args[@]}" "$@"
