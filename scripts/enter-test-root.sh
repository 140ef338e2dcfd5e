#!/usr/bin/env bash
# Runs a program inside one of the Debian roots of scripts/make-test-roots.sh:
#   enter-test-root.sh <root> [--layer <folder>] [--share <folder>]... -- <program> [<argument>...]
#
# The program runs in a mount namespace of its own, made here and gone with
# its last process: /dev, /proc and /sys as here, a /tmp of its own, each
# shared folder bound at its own path, and the root as its file system. It
# keeps the environment and the working folder (when the root sees it, else
# "/"), and this process's id: the script becomes the program. Mesa's shader
# cache is the one thing kept apart: a folder of the root's own in the cache.
#
# The roots are kept once per machine for every later run. Without a layer
# the program can write into the root itself; with --layer, what it writes
# (installs with apt, a build's files outside the shared folders) goes into
# <folder> instead, over the unchanged root, and stays there for the next
# entry with the same layer. One entry at a time uses a layer.
set -euo pipefail

if [ "${1:-}" != --in-namespace ]; then
  exec /usr/bin/unshare --mount --propagation private -- /bin/bash "$0" --in-namespace "$@"
fi
shift

usage() {
  echo "usage: enter-test-root.sh <root> [--layer <folder>] [--share <folder>]... -- <program> [<argument>...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
root=$1
shift
[ -d "$root/usr" ] || { echo "enter-test-root: $root is no root" >&2; exit 2; }
# Mesa keeps compiled shaders in the home's cache, in an index file that
# each process maps whole and that a Mesa of another version cuts to its own
# size: a process still mapping it then dies of SIGBUS (a test's GNOME Shell
# in a root did, beside the test's own programs). The root's programs, with
# the root's Mesa, keep their cache apart from this machine's.
if [ -z "${MESA_SHADER_CACHE_DIR:-}" ]; then
  export MESA_SHADER_CACHE_DIR="${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/mesa-shader-cache-${root##*/}"
fi

if [ "${1:-}" = --layer ]; then
  [ $# -ge 2 ] || usage
  layer=$2
  shift 2
  # The overlay's options are separated by commas and its lower folders by
  # colons.
  case "$root$layer" in
    *,* | *:*) echo "enter-test-root: a root or layer whose path holds ',' or ':' cannot be overlaid" >&2; exit 2 ;;
  esac
  /usr/bin/mkdir -p "$layer/changes" "$layer/work" "$layer/root"
  /usr/bin/mount -t overlay overlay \
    -o "lowerdir=$root,upperdir=$layer/changes,workdir=$layer/work" "$layer/root"
  root=$layer/root
fi

/usr/bin/mount --rbind /dev "$root/dev"
/usr/bin/mount -t proc proc "$root/proc"
/usr/bin/mount --rbind /sys "$root/sys"
/usr/bin/mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
while [ "${1:-}" = --share ]; do
  [ $# -ge 2 ] || usage
  /usr/bin/mkdir -p "$root$2"
  /usr/bin/mount --bind "$2" "$root$2"
  shift 2
done
[ "${1:-}" = -- ] && [ $# -ge 2 ] || usage
shift
exec /usr/sbin/chroot "$root" /bin/sh -c 'cd "$0" 2>/dev/null || cd /; exec "$@"' "$(pwd)" "$@"
