#!/usr/bin/env bash
# What the main window of the real program shows from its start to its
# finished first view, in an English session with a collection of sample
# fragments, on an Xvfb server of its own (bench/startup/first_view.cpp says
# what is timed): the time to the first paint, to the finished first view,
# and the frames in between, median of the runs, with the load average.
#   bench/first-view.sh [build folder, default build] [options]
# Options: --fragments N (default 10000), --runs R (default 5), --shots DIR
# (PNGs of the first paint and the finished view). FERROWYN_BEFORE=<another
# build's ferrowyn> runs that program too, turn by turn (before/after).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build}" && pwd)
shift || true
cmake --build "$BUILD" --target ferrowyn ferrowyn-first-view >/dev/null
programs=()
if [ -n "${FERROWYN_BEFORE:-}" ]; then
  [ -x "$FERROWYN_BEFORE" ] || { echo "first-view: no program at $FERROWYN_BEFORE" >&2; exit 1; }
  programs+=("$FERROWYN_BEFORE")
fi
programs+=("$BUILD/ferrowyn")
exec tests/e2e/with-xvfb.sh "$BUILD/bench/startup/ferrowyn-first-view" "$@" "${programs[@]}"
