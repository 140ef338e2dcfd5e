#!/usr/bin/env bash
# Builds, tests and packages Tovren in another Debian release and installs
# and runs its package there, beside this machine's release's:
#   debian-release-check.sh <release>          (trixie: Debian 13)
# As root, on a Debian 12 machine after `scripts/install-deps.sh test`.
#
# Each release's package is made as it is published: the package preset
# (Debian's optimisation and flags, the application alone) in a clone of
# the commit HEAD names, under build-<release>/<codename>/tovren, and again
# in a second clone at another path, build-<release>/<codename>/elsewhere/
# tovren-copy: the two packages must be the same bytes. What is not
# committed is in the tests' build alone.
#
# First, on this machine (bookworm): that release's package, made so and
# checked with the package's test (this machine's lintian and
# hardening-check; the ci tree's test program, built here). The rest runs
# in a root of the release holding install-deps.sh's packages
# (<release>-build of scripts/make-test-roots.sh, made once per machine),
# over a layer of this run's own so that the root stays as it was, with the
# source tree seen at its own path:
#   configure, build  the ci preset into build-<release>/
#   tests             every test that needs no desktop of its own (those
#                     labelled gui and tovren_blocker_host are left out,
#                     except the package's below), under CI=true: a missing
#                     program or service fails
#   package           the release's package, made in the two clones and
#                     compared, its dependencies from the release
#                     (dpkg-shlibdeps) and its changelog naming it
#   package checks    DebianPackage.* on it: the release's lintian and
#                     hardening-check, desktop-file-validate, appstreamcli,
#                     the program unpacked from the package started on Xvfb
#   installed         both packages put into one archive of
#                     scripts/debian-archive.sh (build-<release>/archive/,
#                     a suite per release), and `apt-get install tovren`
#                     from it in a minimal root of this machine's release
#                     (bookworm-clean), listing that release's suite: apt
#                     takes that release's build and brings its dependencies;
#                     it starts there and its window shows its page
#   upgraded          a minimal root of the release (<release>-clean) that
#                     holds this machine's build as a system upgraded from
#                     here does, without its libraries, its list naming the
#                     release's suite: apt, mending what is broken, replaces
#                     that build with the release's; it starts there too
#                     (build-<release>/<release>/tovren/build-package/
#                     packaging/screenshots/ keeps the pictures)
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

# The two clones a release's package is made in (see above).
first_clone() { echo "$PWD/$build/$1/tovren"; }
second_clone() { echo "$PWD/$build/$1/elsewhere/tovren-copy"; }

# package_in <clone>: the package preset's tree in <clone>/build-package and
# its package there. The compiler cache rewrites none of the compiler's
# paths (no base_dir): the compiler sees them as it does without the cache,
# and a cached object is one compiled in this folder.
package_in() {
  (
    cd "$1"
    export CCACHE_BASEDIR=
    rm -f build-package/tovren_*.deb
    cmake --preset package >/dev/null
    cmake --build --preset package -j "$jobs"
    cd build-package
    cpack -G DEB >/dev/null
  )
}

# packages <codename>: this release's package, made in both clones, whose
# objects are each their own folder's: a path of the folder a package is
# built in left anywhere in it shows as a difference.
packages() {
  local codename=$1 deb other unpacked first_line
  package_in "$(first_clone "$codename")"
  package_in "$(second_clone "$codename")"
  deb=$(ls "$(first_clone "$codename")"/build-package/tovren_*.deb)
  other=$(ls "$(second_clone "$codename")"/build-package/tovren_*.deb)
  if ! cmp -s "$deb" "$other"; then
    echo "debian-release-check: the packages of one commit built in two folders differ:" \
      "$deb and $other" >&2
    unpacked=$(mktemp -d)
    dpkg-deb -R "$deb" "$unpacked/first"
    dpkg-deb -R "$other" "$unpacked/second"
    if diff -rq "$unpacked/first" "$unpacked/second" >&2; then
      echo "debian-release-check: their files are the same; the archives' members differ" >&2
    fi
    rm -rf "$unpacked"
    return 1
  fi
  rm -rf "$(dirname "$(second_clone "$codename")")"
  first_line=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tovren/changelog.Debian.gz |
    gzip -dc | head -n 1)
  case "$first_line" in
    "tovren ($(dpkg-deb -f "$deb" Version)) $codename;"*) ;;
    *) echo "the package's changelog names another release: $first_line" >&2; return 1 ;;
  esac
  echo "debian-release-check: $deb, the same bytes from a second folder"
  dpkg-deb -f "$deb" Package Version Architecture Section Depends Recommends |
    sed 's/^/debian-release-check:   /'
}

# ---- Inside the build root.
if [ "${1:-}" = --inside ]; then
  [ $# -eq 4 ] || usage
  release=$2 jobs=$3 here=$4 build=build-$2
  export CI=true CCACHE_DIR=$PWD/$build/ccache CCACHE_BASEDIR=$PWD

  tests() {  # tests <JUnit file> <ctest arguments...>
    local results=$1 status=0
    shift
    rm -f "$results"
    ctest --test-dir "$build" --output-on-failure --output-junit "$results" "$@" || status=$?
    [ ! -f "$results" ] || python3 scripts/skipped-tests.py "$results" | sed 's/^/debian-release-check: /'
    return "$status"
  }
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [ "$codename" = "$release" ] || { echo "the root is $codename, not $release" >&2; exit 1; }
  ours=$(first_clone "$release")/build-package
  before=$(first_clone "$here")/build-package

  # The test ctest leaves out: the package installed with apt from the
  # archive into a minimal root (install-in <root> <package> [<before>]).
  install_in() {
    TOVREN_TEST_ARCHIVE=$PWD/$build/archive TOVREN_TEST_PACKAGE_BUILD=$ours \
      TOVREN_TEST_CLEAN_ROOT=$1 TOVREN_TEST_PACKAGE=$2 TOVREN_TEST_UPGRADE_FROM=${3:-} \
      "$build/shell/tovren_shell_gui_tests" --gtest_filter='DebianPackageInRoot.*'
  }
  package_checks() {
    TOVREN_TEST_PACKAGE_BUILD=$ours tests "$build/Testing/package-results.xml" -R '^DebianPackage\.'
  }
  archive() {
    rm -rf "$build/archive"
    bash scripts/debian-archive.sh "$build/archive" "$before"/tovren_*.deb "$ours"/tovren_*.deb |
      sed 's/^/debian-release-check: /'
  }

  step configure cmake --preset ci -B "$build"
  step build cmake --build "$build" -j "$jobs"
  step tests tests "$build/Testing/results.xml" -j $((jobs * 4)) -LE '^(gui|tovren_blocker_host)$'
  step "package in two folders" packages "$release"
  step "package checks" package_checks
  step archive archive
  step "installed in $here-clean" install_in "$here-clean" "$(ls "$before"/tovren_*.deb)"
  step "upgraded in $release-clean" install_in "$release-clean" "$(ls "$ours"/tovren_*.deb)" \
    "$(ls "$before"/tovren_*.deb)"
  exit 0
fi

# ---- On this machine: the roots, this release's package, then the rest
# inside the build root.
[ $# -eq 1 ] || usage
release=$1
[[ $release =~ ^[a-z]+$ ]] || usage
[ "$(id -u)" -eq 0 ] || { echo "debian-release-check: needs root (roots are entered with chroot)" >&2; exit 1; }
jobs=${TOVREN_JOBS:-$(nproc)}
build=build-$release
cache=${TOVREN_TEST_ROOTS:-/var/cache/tovren/test-roots}
here=$(. /etc/os-release && echo "$VERSION_CODENAME")

roots() {
  local folders
  folders=$(bash scripts/make-test-roots.sh "$release-build" "$release-clean" "$here-clean")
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

# The clones of HEAD for both releases, made here: inside the root, git
# cannot read this tree's history when it is a worktree of another
# checkout. Each clone holds the history, whose last commit's time every
# time in the package is.
clones() {
  local commit codename folder
  commit=$(git rev-parse HEAD)
  if [ -n "$(git status --porcelain)" ]; then
    echo "debian-release-check: the packages are made of the commit $(git rev-parse --short HEAD);" \
      "what is not committed is in the tests' build alone" >&2
  fi
  for codename in "$here" "$release"; do
    rm -rf "${build:?}/$codename"
    for folder in "$(first_clone "$codename")" "$(second_clone "$codename")"; do
      mkdir -p "$(dirname "$folder")"
      git clone --quiet --no-hardlinks --no-checkout "$PWD" "$folder"
      git -C "$folder" checkout --quiet --detach "$commit"
    done
  done
}

# This release's package checked with the ci tree's test program, built
# here.
package_checks() {
  cmake --preset ci >/dev/null
  cmake --build build-ci --target tovren_shell_gui_tests -j "$jobs"
  TOVREN_TEST_PACKAGE_BUILD=$(first_clone "$here")/build-package \
    ctest --test-dir build-ci --output-on-failure -R '^DebianPackage\.'
}

start=$SECONDS
step roots roots
mkdir -p "$build"
step clones clones
step "package of $here in two folders" packages "$here"
step "package checks of $here" package_checks
layer=$PWD/$build/root-layer
rm -rf --one-file-system "$layer"
# The roots' folder is seen inside at its own path too, where the package's
# test finds the minimal roots to install into.
status=0
bash scripts/enter-test-root.sh "$build_root" --layer "$layer" --share "$PWD" --share "$cache" -- \
  /bin/bash scripts/debian-release-check.sh --inside "$release" "$jobs" "$here" || status=$?
echo "debian-release-check: $release: $((SECONDS - start)) s, processor time $(processor_time) s," \
  "$jobs jobs at once on $(nproc) cores"
exit "$status"
