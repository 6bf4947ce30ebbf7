#!/usr/bin/env bash
# Runs a command on a display of its own: an Xvfb server (1600 x 1000, 24 bit)
# that picks a free display number itself (-displayfd), so that several test
# groups can start their servers at the same moment without taking the same
# number. -noreset keeps the server from resetting whenever its last client
# leaves (between two tests), when it would refuse new connections for a
# moment. The server ends with the command; the command's status is ours.
#   tests/e2e/with-xvfb.sh <command> [args…]
set -uo pipefail
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "with-xvfb: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$(head -n1 "$work/display")" "$@"
