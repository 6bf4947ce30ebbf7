#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first in
# build/, then again in build-asan/ under AddressSanitizer and
# UndefinedBehaviorSanitizer.
#   FERROWYN_SANITIZE=0 scripts/test.sh   only the plain pass
#   FERROWYN_SANITIZE=1 scripts/test.sh   only the sanitizer pass
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/install-deps.sh

run_pass() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja "$@" >/dev/null
  cmake --build "$build" -j"$(nproc)"

  # The tests run inside their own D-Bus session with an unlocked keyring, so
  # the credential-store tests talk to a real Secret Service and never to the
  # user's own; HOME and the XDG folders are a temporary folder as well.
  local tmp rc=0
  tmp=$(mktemp -d)
  (
    export FERROWYN_TEST_TMP=$tmp
    export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" \
           XDG_RUNTIME_DIR="$tmp/run"
    mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    # Without a keyring the credential-store tests skip; under CI (the CI
    # variable set) that fails the run instead.
    dbus-run-session -- bash -c '
      if ! printf "ferrowyn-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
        if [ -n "${CI:-}" ]; then
          echo "test.sh: the keyring daemon did not start" >&2
          exit 1
        fi
      fi
      cd "$0" && ctest --output-on-failure -j"$(nproc)" --timeout 900
    ' "$ROOT/$build"
  ) || rc=$?
  rm -rf "$tmp"
  return $rc
}

case "${FERROWYN_SANITIZE:-both}" in
  0) run_pass build ;;
  1) ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
       run_pass build-asan -DFERROWYN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug ;;
  *) run_pass build
     ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
       run_pass build-asan -DFERROWYN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug ;;
esac
