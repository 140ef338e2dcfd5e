#!/usr/bin/env bash
# Installs every Debian 12 package Tovren needs to build, test and run.
# This is the one list: add packages here, nowhere else.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # the linker (a build links with it when it is installed)
  lld
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nginx wrk curl
  # the fake agent daemon of the agent daemon's tests
  python3
  # libraries
  nlohmann-json3-dev libasio-dev libssl-dev libcurl4-openssl-dev
  libsecret-1-dev libplist-dev libicu-dev libglib2.0-dev
  libgtk-4-dev libwebkitgtk-6.0-dev libx11-dev
  # weather: device location over GeoClue2
  libgeoclue-2-dev geoclue-2.0
  # data
  publicsuffix
  # calendar host: the desktop calendar store
  evolution-data-server libecal2.0-dev libedataserver1.2-dev
  # headless display for window tests
  xvfb xauth dbus-x11
  # xwininfo: which windows a copy of the app shows
  x11-utils
  # a window manager for the window tests that need one
  openbox
  # the blocker host: the front app over X11, the browser's address bar over
  # the accessibility bus, real browsers and screenshots in its tests
  # (at-spi2-core and chromium below)
  libatspi2.0-dev libxcb1-dev firefox-esr imagemagick xdotool
  # which process a window's client is (the X-Resource extension); in the
  # blocker host's tests, a window manager's own requests (wmctrl) and a
  # window that never takes focus (xeyes, in x11-apps)
  libxcb-res0-dev wmctrl x11-apps
  # update-desktop-database, which records the tovren scheme's handler
  desktop-file-utils
  # the installed application and its Debian package: icons rendered from
  # the SVG, dpkg-shlibdeps, and the package test's checks
  librsvg2-bin dpkg-dev lintian appstream
  # a private Secret Service for the keyring tests
  dbus gnome-keyring libsecret-tools libglib2.0-bin
  # browser access: the accessibility bus, and a browser that exposes its
  # address bar on it (the blocker's tests)
  at-spi2-core chromium
  # the blocker host under Wayland: which compositor answers (wayland-client),
  # and a headless GNOME Shell for its back-end's tests
  libwayland-dev gnome-shell mutter
  # the blocker host's KWin and wlroots back-ends: wayland-scanner for the
  # wlroots protocol's client code, and KWin and sway for their tests
  libwayland-bin kwin-wayland sway
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
