#!/usr/bin/env bash
# Screenshots of the real program (WebKitGTK) under its own Xvfb server, with a
# fresh HOME and XDG folders and a D-Bus session holding an unlocked keyring;
# the pictures and the program's log go to the output folder.
#   scripts/webkit-screenshots.sh [build folder, default build] [output folder, default <build>/webkit-shots]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
out=${2:-$build/webkit-shots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
app="$build/tests/ferrowyn-e2e-app"
[ -x "$app" ] || { echo "webkit-screenshots: build $app first (cmake --build $build)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$here/../tests/e2e/with-xvfb.sh" dbus-run-session -- bash -c '
  printf "ferrowyn-shots" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  python3 "$0" "$1" "$2"
' "$here/webkit_screenshots.py" "$app" "$out"
echo "webkit-screenshots: pictures in $out"
