#!/usr/bin/env bash
# Builds Ferrowyn and starts it.
#
# With a display ($DISPLAY set) the program opens its windows there. Without
# one, it runs under its own Xvfb server: the script waits until the main
# window has drawn, saves a screenshot of the screen, says where, and keeps
# the program running until interrupted (Ctrl+C).
#   FERROWYN_BUILD_DIR=dir scripts/run.sh   builds in dir instead of build/
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh
BUILD=${FERROWYN_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target ferrowyn
BUILD=$(cd "$BUILD" && pwd)

if [ -n "${DISPLAY:-}" ]; then
  exec "$BUILD/ferrowyn"
fi

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "run: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

"$BUILD/ferrowyn" &
app_pid=$!

# The main window has drawn once it shows more than one colour.
window=""
for _ in $(seq 600); do
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid" || status=$?
    app_pid=""
    echo "run: Ferrowyn ended with status ${status:-0} before its window appeared" >&2
    exit 1
  fi
  if [ -z "$window" ]; then
    window=$(xdotool search --onlyvisible --pid "$app_pid" --name '^Ferrowyn$' 2>/dev/null | head -n1 || true)
  fi
  if [ -n "$window" ]; then
    colours=$(import -window "$window" png:- 2>/dev/null | convert png:- -format '%k' info: 2>/dev/null || echo 0)
    [ "${colours:-0}" -gt 1 ] && break
  fi
  sleep 0.1
done

shot="$BUILD/screenshot.png"
import -window root "$shot"
echo "Ferrowyn is running on the virtual display $DISPLAY (Xvfb)."
echo "Screenshot of the screen: $shot"
echo "Press Ctrl+C to stop it."
wait "$app_pid" || true
app_pid=""
