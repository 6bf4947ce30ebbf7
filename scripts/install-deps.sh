#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Ferrowyn needs.
# Idempotent: packages already present are skipped, and `apt-get update` runs at
# most once, only when something has to be installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  libgtest-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev
  libcpp-httplib-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libx11-dev libxdamage-dev libpng-dev
  xvfb xauth xdotool x11-utils imagemagick xclip pcmanfm openbox
  dbus dbus-x11 gnome-keyring xdg-utils
  chromium fonts-noto-cjk
  clang libclang-rt-14-dev
  time
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js with npm comes with the machine image; Debian's own packages are the
# fallback for a machine without it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
