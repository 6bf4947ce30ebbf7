#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   FERROWYN_SANITIZE=1 scripts/test.sh   the same under AddressSanitizer and
#                                         UndefinedBehaviorSanitizer (build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh

BUILD=build
EXTRA=()
if [ "${FERROWYN_SANITIZE:-0}" = "1" ]; then
  BUILD=build-asan
  EXTRA+=(-DFERROWYN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi

cmake -S . -B "$BUILD" -G Ninja "${EXTRA[@]}" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

# The tests run inside their own D-Bus session with an unlocked keyring, so
# the credential-store tests talk to a real Secret Service and never to the
# user's own.
export FERROWYN_TEST_TMP
FERROWYN_TEST_TMP=$(mktemp -d)
trap 'rm -rf "$FERROWYN_TEST_TMP"' EXIT
export HOME="$FERROWYN_TEST_TMP/home" XDG_CONFIG_HOME="$FERROWYN_TEST_TMP/config" \
       XDG_DATA_HOME="$FERROWYN_TEST_TMP/data" XDG_RUNTIME_DIR="$FERROWYN_TEST_TMP/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

dbus-run-session -- bash -c '
  printf "ferrowyn-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  cd "$0" && ctest --output-on-failure -j"$(nproc)" --timeout 900
' "$ROOT/$BUILD"
