#!/usr/bin/env bash
# Installs the Debian 12 packages Tovren needs. This is the one list: add
# packages here, nowhere else.
# Usage: install-deps.sh [--list] [run|test]
#   run     what building and running Tovren need (scripts/run.sh)
#   test    that and what the tests, the benchmarks and the Debian package
#           add (scripts/test.sh; the default)
#   --list  only prints the list's packages, one a line (the Debian roots
#           of scripts/make-test-roots.sh take it from here)
# Waits for apt while another package manager holds it (at most
# TOVREN_APT_WAIT seconds, 600 unless set). Installs as root, or through
# sudo when it is not root.
set -euo pipefail

# What building and running need.
run_packages=(
  # toolchain, and the linker a build links with when it is installed
  build-essential cmake ninja-build pkg-config lld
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
  # the blocker host: the front app over X11, which process a window's client
  # is (the X-Resource extension), the browser's address bar over the
  # accessibility bus
  libatspi2.0-dev libxcb1-dev libxcb-res0-dev at-spi2-core
  # the blocker host under Wayland: which compositor answers (wayland-client),
  # and wayland-scanner for the wlroots protocol's client code
  libwayland-dev libwayland-bin
  # the icons rendered from the SVG at build time
  librsvg2-bin
  # update-desktop-database, which records the tovren scheme's handler, and
  # gapplication for the desktop entry's "Stop Blocking" action
  desktop-file-utils libglib2.0-bin
  # a display and a session bus for run.sh on a machine without a desktop
  xvfb xauth dbus-x11
)

# What the tests, the benchmarks and the Debian package add.
test_packages=(
  git ccache
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nginx wrk curl
  # the fake agent daemon of the agent daemon's tests
  python3
  # Node.js, which runs the health sidecar in its tests
  nodejs
  # xwininfo: which windows a copy of the app shows
  x11-utils
  # a window manager for the window tests that need one
  openbox
  # real browsers and screenshots in the blocker host's tests; a browser that
  # exposes its address bar on the accessibility bus (chromium)
  firefox-esr chromium imagemagick xdotool
  # in the blocker host's tests, a window manager's own requests (wmctrl), a
  # window that never takes focus (xeyes, in x11-apps) and a compositing
  # manager, as most desktops run one (a browser fully under the card takes
  # no keys without one); a notification service, as an X11 session runs one
  wmctrl x11-apps xcompmgr notification-daemon
  # the Debian package: dpkg-shlibdeps, and the package test's checks
  # (hardening-check in devscripts); the archive's (dpkg-scanpackages; gpg,
  # which signs it, comes with lintian)
  dpkg-dev lintian appstream devscripts
  # a private Secret Service for the keyring tests
  dbus gnome-keyring libsecret-tools
  # a headless GNOME Shell, KWin and sway for the blocker host's back-ends;
  # gjs runs GNOME Shell's freedesktop notification service, which a GNOME
  # desktop has and gnome-shell alone does not bring; what sway shows on the
  # screen (grim), where its tree does not tell
  gnome-shell mutter kwin-wayland sway gjs grim
  # the Debian roots of newer suites the Wayland tests run newer desktops in
  # (scripts/make-test-roots.sh)
  mmdebstrap
)

# Services that a test package starts when it is installed. The tests start
# their own copies on loopback; the system's copy stays stopped and disabled
# (nginx would otherwise listen on port 80 of every address).
services_of_test_packages=(nginx)

list_only=""
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
fi
what=${1:-test}
case "$what" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--list] [run|test]" >&2; exit 2 ;;
esac
if [ -n "$list_only" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything for '$what' is installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these packages are missing: ${missing[*]}" >&2
    echo "install-deps: installing them needs root, and sudo is not installed:" >&2
    echo "  run as root: su -c 'bash scripts/install-deps.sh $what'" >&2
    exit 1
  fi
  echo "install-deps: installing through sudo (it may ask for your password)"
  if ! sudo -v; then
    echo "install-deps: sudo refused; run as root: su -c 'bash scripts/install-deps.sh $what'" >&2
    exit 1
  fi
  as_root=(sudo)
fi

# apt-get, waiting while another package manager holds its locks. apt waits
# for the dpkg lock itself (DPkg::Lock::Timeout) but not for the package
# lists' lock, which `apt-get update` takes: that one is tried again until
# the deadline.
wait_limit=${TOVREN_APT_WAIT:-600}
deadline=$((SECONDS + wait_limit))
apt() {
  local errors status said=""
  errors=$(mktemp)
  while true; do
    status=0
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get \
      -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" 2>"$errors" ||
      status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      break
    fi
    if [ -z "$said" ]; then
      echo "install-deps: another package manager is busy; waiting for it (at most ${wait_limit} s)" >&2
      said=1
    fi
    sleep 5
  done
  cat "$errors" >&2
  if [ "$status" -ne 0 ] && grep -q 'Could not get lock' "$errors"; then
    echo "install-deps: apt was still busy after ${wait_limit} s; try again once it is done" \
      "(TOVREN_APT_WAIT sets the wait in seconds)" >&2
  fi
  rm -f "$errors"
  return "$status"
}

# While the test packages install, their services are kept from starting
# through the policy layer that the packages' maintainer scripts ask
# (invoke-rc.d, deb-systemd-invoke); a policy the machine has already is left
# in charge.
policy=/usr/sbin/policy-rc.d
own_policy=""
remove_policy() { if [ -n "$own_policy" ]; then "${as_root[@]}" rm -f "$own_policy"; own_policy=""; fi; }
trap remove_policy EXIT
trap 'remove_policy; exit 130' INT TERM HUP
if [ "$what" = test ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Tovren'"'"'s install-deps.sh: no service starts while it installs.\nexit 101\n' |
    "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  own_policy=$policy
fi

echo "install-deps: installing ${missing[*]}"
apt update -q
apt install -y -q --no-install-recommends "${missing[@]}"
remove_policy

# The services of test packages installed just now are disabled, and stopped
# where the machine's own policy let them start.
for service in "${services_of_test_packages[@]}"; do
  [[ " ${missing[*]} " == *" $service "* ]] || continue
  if command -v systemctl >/dev/null 2>&1; then
    "${as_root[@]}" systemctl disable --quiet "$service.service" 2>/dev/null || true
    if [ -d /run/systemd/system ]; then
      "${as_root[@]}" systemctl stop "$service.service" 2>/dev/null || true
    fi
  elif command -v update-rc.d >/dev/null 2>&1; then
    "${as_root[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
  if [ ! -d /run/systemd/system ] && [ -x "/etc/init.d/$service" ]; then
    "${as_root[@]}" "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
  echo "install-deps: the system's $service service is disabled (the tests start their own)"
done
