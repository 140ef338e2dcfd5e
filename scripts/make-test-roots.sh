#!/usr/bin/env bash
# Makes the Debian roots the desktop tests run newer compositors in, and those
# scripts/debian-release-check.sh builds and installs Tovren in, once per
# machine, and prints the folder of each root asked for, one a line:
#   make-test-roots.sh [--list] [<root> ...]
# where a root is trixie, forky or sid (the desktop tests'; none named: these
# three), trixie-build, trixie-clean or bookworm-clean. --list only prints
# each root's folder and whether it is made, making none.
#
# A root is `mmdebstrap --variant=apt` of a suite (the root's name up to its
# first "-") with the packages the tests need there. It lives under
# $TOVREN_TEST_ROOTS (default
# /var/cache/tovren/test-roots) in a folder named after the suite and a hash
# of its recipe, so a changed package list makes a new root beside the old
# one and an unchanged one is reused by every later run. A lock per root lets
# parallel callers wait for one maker. A root is made in a folder of its own
# and renamed into place when complete; what the maker printed stays in
# <root>.log, and <root>.versions lists the versions of its packages.
# On failure the script ends non-zero and says why on standard error.
set -euo pipefail

cache=${TOVREN_TEST_ROOTS:-/var/cache/tovren/test-roots}
mirror=${TOVREN_TEST_ROOTS_MIRROR:-http://deb.debian.org/debian}

# What every root holds: the buses, the accessibility bus, GSettings over
# dconf, Mesa's software drawing, a font and icons for the windows.
common=(dbus dbus-daemon at-spi2-core dconf-service dconf-gsettings-backend
  gsettings-desktop-schemas libgl1-mesa-dri libegl-mesa0 xwayland
  fonts-dejavu-core adwaita-icon-theme util-linux)

# Debian 13: GNOME Shell 48, KWin 6.3.
trixie_packages=("${common[@]}" gnome-shell mutter kwin-wayland)
# Debian testing: GNOME Shell 50, KWin 6.7, sway 1.12.
forky_packages=("${common[@]}" gnome-shell mutter kwin-wayland sway)
# Debian unstable's GNOME Shell (51) over the testing root: the rest of
# unstable is not needed, and a whole unstable root breaks more often.
sid_over=forky
sid_packages=(gnome-shell mutter gnome-shell-common)
# Debian 13 with what building, testing and packaging Tovren need: the list
# of install-deps.sh, the one list of the packages Tovren needs.
mapfile -t trixie_build_packages < <(bash "$(dirname "$0")/install-deps.sh" --list test)
# Debian 13 as small as it comes (apt and what it needs): Tovren's package is
# installed there with apt, which brings what the package depends on.
trixie_clean_packages=()
# Debian 12 as small: the release's package is installed there with apt
# from the project's archive, which must give it Debian 12's build.
bookworm_clean_packages=()

die() {
  echo "make-test-roots: $*" >&2
  exit 1
}

recipe() {
  local name=$1
  case $name in
    trixie | forky | trixie-build | trixie-clean | bookworm-clean) local -n list=${name//-/_}_packages
      echo "mmdebstrap --variant=apt ${name%%-*} ${list[*]}" ;;
    sid) echo "over $(folder "$sid_over"): apt-get install -t sid ${sid_packages[*]}" ;;
    *) die "no recipe for the root '$name' (known: trixie forky sid trixie-build trixie-clean bookworm-clean)" ;;
  esac
}

folder() {
  local suite=$1 hash
  hash=$(recipe "$suite" | sha256sum | cut -c1-12)
  echo "$cache/$suite-$hash"
}

# The suites past their release's validity date on this machine's clock
# (testing and unstable) are still what the registry serves.
apt_options=(--aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Retries "3"'
  --aptopt='Acquire::Languages "none"' --dpkgopt=force-unsafe-io)

record_versions() {
  local root=$1
  chroot "$root" dpkg-query -W -f='${Package} ${Version}\n' >"$root.versions.partial"
  mv "$root.versions.partial" "$root.versions"
}

make_bootstrapped() {
  local name=$1 partial=$2 log=$3
  local -n list=${name//-/_}_packages
  local included=()
  [ ${#list[@]} -eq 0 ] || included=(--include="$(IFS=,; echo "${list[*]}")")
  # In a mount namespace of its own: what it mounts in the root goes with it,
  # also when it is killed half-way.
  if ! unshare --mount --propagation private -- mmdebstrap --variant=apt "${apt_options[@]}" \
      "${included[@]}" "${name%%-*}" "$partial" "$mirror" >>"$log" 2>&1; then
    return 1
  fi
}

make_sid() {
  local partial=$1 log=$2 base
  base=$(make_one "$sid_over") || return 1
  cp -a --reflink=auto "$base" "$partial" >>"$log" 2>&1 || return 1
  echo "deb $mirror sid main" >"$partial/etc/apt/sources.list.d/sid.list"
  # apt's scripts see /proc, /dev and /sys; the mounts go with the namespace.
  DEBIAN_FRONTEND=noninteractive unshare -m --propagation private -- sh -ec '
    root=$1; shift
    for d in dev sys; do mount --rbind /$d "$root/$d"; done
    mount -t proc proc "$root/proc"
    options="-o Acquire::Check-Valid-Until=false -o Acquire::Retries=3"
    chroot "$root" apt-get $options update -q
    chroot "$root" apt-get $options install -y -q --no-install-recommends -t sid "$@"
    chroot "$root" apt-get clean' sh "$partial" "${sid_packages[@]}" >>"$log" 2>&1
}

# Makes one root unless it is there; prints its folder.
make_one() {
  local suite=$1 root
  root=$(folder "$suite")
  mkdir -p "$cache"
  exec {lock}>"$root.lock"
  flock "$lock"
  if [ -d "$root" ]; then
    flock -u "$lock"
    echo "$root"
    return 0
  fi
  local partial="$root.partial" log="$root.log" start=$SECONDS
  rm -rf --one-file-system "$partial"
  echo "== $(date -u +%FT%TZ) making the $suite root: $(recipe "$suite")" >"$log"
  local made=0
  case $suite in
    sid) make_sid "$partial" "$log" || made=1 ;;
    *) make_bootstrapped "$suite" "$partial" "$log" || made=1 ;;
  esac
  if [ $made -ne 0 ]; then
    rm -rf --one-file-system "$partial"
    flock -u "$lock"
    echo "make-test-roots: the $suite root could not be made ($(recipe "$suite")); the end of $log:" >&2
    tail -n 25 "$log" >&2
    return 1
  fi
  record_versions "$partial"
  mv "$partial.versions" "$root.versions"
  mv "$partial" "$root"
  echo "== made in $((SECONDS - start)) s, $(du -sh "$root" | cut -f1)" >>"$log"
  flock -u "$lock"
  echo "$root"
}

list_only=0
if [ "${1:-}" = --list ]; then
  list_only=1
  shift
fi
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(trixie forky sid)
# An unknown name ends the script here, before any lock or log is made for it.
for suite in "${suites[@]}"; do
  recipe "$suite" >/dev/null
done

if [ $list_only -eq 1 ]; then
  for suite in "${suites[@]}"; do
    root=$(folder "$suite")
    if [ -d "$root" ]; then echo "$root made"; else echo "$root missing"; fi
  done
  exit 0
fi

[ "$(id -u)" -eq 0 ] || die "making a root needs root (mmdebstrap, chroot)"
command -v mmdebstrap >/dev/null || die "mmdebstrap is not installed (scripts/install-deps.sh)"
for suite in "${suites[@]}"; do
  make_one "$suite"
done
