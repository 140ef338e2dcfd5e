#!/usr/bin/env bash
# Builds, tests and packages Tovren in another Debian release and installs
# and runs its package there:
#   debian-release-check.sh <release>          (trixie: Debian 13)
# As root, on a Debian 12 machine after `scripts/install-deps.sh test`.
#
# First, on this machine, the package of this machine's release is made
# from the ci preset's tree (build-ci/, the application alone built) into
# build-<release>/upgrade-from/: the build a system upgraded to <release>
# still holds. The rest runs in a root of the release holding
# install-deps.sh's packages (<release>-build of scripts/make-test-roots.sh,
# made once per machine), over a layer of this run's own so that the root
# stays as it was, with the source tree seen at its own path:
#   configure, build  the ci preset into build-<release>/
#   tests             every test that needs no desktop of its own (those
#                     labelled gui and tovren_blocker_host are left out,
#                     except the package's below), under CI=true: a missing
#                     program or service fails
#   package           build-<release>/tovren_<version>_<architecture>.deb,
#                     its dependencies from the release (dpkg-shlibdeps) and
#                     its changelog naming it
#   package tests     DebianPackage.*: the release's lintian and
#                     hardening-check, desktop-file-validate, appstreamcli,
#                     the program unpacked from the package started on Xvfb;
#                     and the package installed with apt into a minimal root
#                     of the release (<release>-clean), which brings its
#                     dependencies, and started there: its page is served and
#                     its window shows it (build-<release>/packaging/
#                     screenshots/ keeps the pictures). Before it, that root
#                     holds this machine's build as a system upgraded from
#                     here does, without its libraries, and apt, mending
#                     that from one archive holding both packages, replaces
#                     it with the release's
# TOVREN_JOBS sets how many compilers and tests run at once (the machine's
# cores unless set; tests run four per job, as in scripts/test.sh).
#
# Ends with each step's time, the roots' size and making time, and the time
# and processor time the whole run took; on failure it names the step and
# ends non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: debian-release-check.sh <release>   (a release with <release>-build and" \
    "<release>-clean roots in scripts/make-test-roots.sh: trixie)" >&2
  exit 2
}

times=()
current=""
layer=""
finish() {
  local status=$?
  set +e
  [ -z "$layer" ] || rm -rf --one-file-system "$layer"
  [ ${#times[@]} -eq 0 ] || echo "debian-release-check: ${times[*]}"
  if [ "$status" -ne 0 ] && [ -n "$current" ]; then
    echo "debian-release-check: the step \"$current\" failed (exit status $status)" >&2
  fi
  exit "$status"
}
trap finish EXIT

step() {  # step <name> <command...>
  current=$1
  local start=$SECONDS
  shift
  "$@"
  times+=("$current $((SECONDS - start))s")
  current=""
}

# ---- Inside the build root.
if [ "${1:-}" = --inside ]; then
  [ $# -eq 3 ] || usage
  release=$2 jobs=$3 build=build-$2
  export CI=true CCACHE_DIR=$PWD/$build/ccache CCACHE_BASEDIR=$PWD

  tests() {  # tests <JUnit file> <ctest arguments...>
    local results=$1 status=0
    shift
    rm -f "$results"
    ctest --test-dir "$build" --output-on-failure --output-junit "$results" "$@" || status=$?
    [ ! -f "$results" ] || python3 scripts/skipped-tests.py "$results" | sed 's/^/debian-release-check: /'
    return "$status"
  }
  package() {
    local deb codename first_line
    rm -f "$build"/tovren_*.deb
    (cd "$build" && cpack -G DEB)
    deb=$(ls "$build"/tovren_*.deb)
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    [ "$codename" = "$release" ] || { echo "the root is $codename, not $release" >&2; return 1; }
    first_line=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tovren/changelog.Debian.gz |
      gzip -dc | head -n 1)
    case "$first_line" in
      "tovren ($(dpkg-deb -f "$deb" Version)) $release;"*) ;;
      *) echo "the package's changelog names another release: $first_line" >&2; return 1 ;;
    esac
    echo "debian-release-check: $deb"
    dpkg-deb -f "$deb" Package Version Architecture Section Depends Recommends |
      sed 's/^/debian-release-check:   /'
  }

  # The package installed into the minimal root, over the build of the
  # release before: the test ctest leaves out.
  installed() {
    local before
    before=$(ls "$build"/upgrade-from/tovren_*.deb)
    TOVREN_TEST_CLEAN_ROOT=$release-clean TOVREN_TEST_UPGRADE_FROM=$PWD/$before \
      "$build/shell/tovren_shell_gui_tests" --gtest_filter='DebianPackageInRoot.*'
  }

  step configure cmake --preset ci -B "$build"
  step build cmake --build "$build" -j "$jobs"
  step tests tests "$build/Testing/results.xml" -j $((jobs * 4)) -LE '^(gui|tovren_blocker_host)$'
  step package package
  step "package checks" tests "$build/Testing/package-results.xml" -R '^DebianPackage\.'
  step "installed in $release-clean" installed
  exit 0
fi

# ---- On this machine: the roots, then the rest inside the build root.
[ $# -eq 1 ] || usage
release=$1
[[ $release =~ ^[a-z]+$ ]] || usage
[ "$(id -u)" -eq 0 ] || { echo "debian-release-check: needs root (roots are entered with chroot)" >&2; exit 1; }
jobs=${TOVREN_JOBS:-$(nproc)}
build=build-$release
cache=${TOVREN_TEST_ROOTS:-/var/cache/tovren/test-roots}

roots() {
  local folders
  folders=$(bash scripts/make-test-roots.sh "$release-build" "$release-clean")
  build_root=$(sed -n 1p <<<"$folders")
  for root in $folders; do
    echo "debian-release-check: $root: $(du -sh --one-file-system "$root" | cut -f1)," \
      "$(sed -n 's/^== made in \([0-9]* s\).*/made in \1/p' "$root.log")"
  done
}

# The processor time of this script and of every process it has waited for
# (those wait for theirs), in seconds: fields 14 to 17 of its
# /proc/<pid>/stat, in clock ticks. $$ is this script's process also in a
# subshell.
processor_time() {
  local stat fields
  stat=$(</proc/$$/stat)
  read -r -a fields <<<"${stat##*) }"
  echo $(((fields[11] + fields[12] + fields[13] + fields[14]) / $(getconf CLK_TCK)))
}

# This machine's package, the one the release's replaces: the application
# of the ci tree, packed.
package_here() {
  rm -rf "$build/upgrade-from"
  cmake --preset ci >/dev/null
  cmake --build build-ci --target Tovren -j "$jobs"
  cpack --config build-ci/CPackConfig.cmake -G DEB -B "$build/upgrade-from" >/dev/null
  echo "debian-release-check: $(ls "$build"/upgrade-from/tovren_*.deb)"
}

start=$SECONDS
step roots roots
mkdir -p "$build"
step "package of $(. /etc/os-release && echo "$VERSION_CODENAME")" package_here
layer=$PWD/$build/root-layer
rm -rf --one-file-system "$layer"
# The roots' folder is seen inside at its own path too, where the package's
# test finds the minimal root to install into.
status=0
bash scripts/enter-test-root.sh "$build_root" --layer "$layer" --share "$PWD" --share "$cache" -- \
  /bin/bash scripts/debian-release-check.sh --inside "$release" "$jobs" || status=$?
echo "debian-release-check: $release: $((SECONDS - start)) s, processor time $(processor_time) s," \
  "$jobs jobs at once on $(nproc) cores"
exit "$status"
