#!/usr/bin/env bash
# Installs every Debian package that nolu's build, tests and benchmarks need.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libzip-dev libssl-dev
  libsodium-dev libbrotli-dev brotli libfmt-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libasound2-dev libx11-dev libxtst-dev
  libxdo-dev libdbus-1-dev libegl-dev
  # web interface
  nodejs
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 python3 util-linux procps
  dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb xauth openbox x11-utils x11-xserver-utils xdotool xclip xcompmgr
  libxfixes-dev
  pulseaudio pulseaudio-utils alsa-utils libasound2-plugins espeak-ng sox
  chromium fonts-noto-cjk
  xterm webkit2gtk-driver python3-selenium minisign
  clang libclang-rt-14-dev
  sway xwayland foot wtype wl-clipboard ydotool passwd
  openssl curl
  stress-ng xcompmgr
  # run time
  libayatana-appindicator3-1 xdg-utils
)

$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
command -v npm >/dev/null || $SUDO apt-get install -y --no-install-recommends npm
