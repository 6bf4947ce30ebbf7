#!/usr/bin/env bash
# Page figures of the real program on collections of 1,000, 10,000 and
# 100,000 fragments (bench/page_bench.cpp says what is timed), on an Xvfb
# server of its own.
#   tests/e2e/bench-page.sh [build folder, default build] [fragments …]
# FERROWYN_BENCH_APP=<path of another build's ferrowyn-e2e-app> measures that
# one instead (for a before/after comparison; nothing is built then).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${1:-build}" && pwd)
shift || true
APP=${FERROWYN_BENCH_APP:-$BUILD/tests/ferrowyn-e2e-app}
if [ -z "${FERROWYN_BENCH_APP:-}" ]; then
  cmake --build "$BUILD" --target ferrowyn-e2e-app page_bench >/dev/null
fi
echo "program: $APP"
exec tests/e2e/with-xvfb.sh "$BUILD/bench/page_bench" "$APP" "$@"
