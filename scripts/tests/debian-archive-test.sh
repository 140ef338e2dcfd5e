#!/usr/bin/env bash
# The archive of scripts/debian-archive.sh as apt reads it, with small
# stand-ins for each release's package: a Debian 12 system's apt is offered
# the Debian 12 build alone, a Debian 13 one's the Debian 13 build, and a
# system upgraded to 13 that still holds the 12 build replaces it; a signed
# archive is read with its key alone; a published file is never replaced
# with other bytes, and a changelog naming no single release is refused.
# apt runs on state of the test's own and changes nothing of this machine.
# Run by CTest.
set -euo pipefail
archive_script="$(cd "$(dirname "$0")/.." && pwd)/debian-archive.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
architecture=$(dpkg --print-architecture)
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# package <version> <distribution> [<extra file text>]: a tovren package of
# that version whose changelog names that distribution; prints its path.
package() {
  local version=$1 distribution=$2 extra=${3:-} tree
  tree=$work/tree-$version-$RANDOM
  mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/tovren"
  cat >"$tree/DEBIAN/control" <<EOF
Package: tovren
Version: $version
Architecture: $architecture
Maintainer: Test <test@example.org>
Description: focus sessions, calendar and tasks
 A stand-in.
EOF
  printf 'tovren (%s) %s; urgency=medium\n\n  * A build.\n\n -- Test <test@example.org>  Mon, 14 Dec 2026 00:00:00 +0000\n' \
    "$version" "$distribution" | gzip -9 -n >"$tree/usr/share/doc/tovren/changelog.Debian.gz"
  printf '%s\n' "$extra" >"$tree/usr/share/doc/tovren/build"
  mkdir "$tree.out"
  dpkg-deb --root-owner-group --build "$tree" "$tree.out/tovren_${version}_$architecture.deb" >/dev/null
  echo "$tree.out/tovren_${version}_$architecture.deb"
}

# apt <name> <sources line> [<installed version>] -- <apt-get or apt-cache arguments>:
# apt with the lists, cache and dpkg status of <name> alone, which holds
# tovren at <installed version> when given.
apt_in() {
  local name=$1 line=$2 installed=${3:-} state=$work/apt-$1
  shift 3
  [ "$1" = -- ] && shift
  if [ ! -d "$state" ]; then
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/parts" \
      "$state/preferences"
    echo "$line" >"$state/sources.list"
    : >"$state/status"
    if [ -n "$installed" ]; then
      printf 'Package: tovren\nStatus: install ok installed\nVersion: %s\nArchitecture: %s\nMaintainer: Test <test@example.org>\nDescription: stand-in\n' \
        "$installed" "$architecture" >"$state/status"
    fi
  fi
  local tool=$1
  shift
  "$tool" -q -o Dir::Etc::SourceList="$state/sources.list" -o Dir::Etc::SourceParts="$state/parts" \
    -o Dir::Etc::Preferences="$state/none" -o Dir::Etc::PreferencesParts="$state/preferences" \
    -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status" \
    -o Dir::Cache="$state/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" \
    -o Acquire::Languages=none "$@"
}
candidate() {  # candidate <name>: the version apt would install
  apt_in "$1" "" "" -- apt-cache policy tovren | sed -n 's/^ *Candidate: //p'
}
offered() {  # offered <name>: every version the sources offer, one a line
  apt_in "$1" "" "" -- apt-cache madison tovren | cut -d'|' -f2 | tr -d ' '
}

twelve=$(package 0.1.0-1~deb12u1 bookworm)
thirteen=$(package 0.1.0-1~deb13u1 trixie)
archive=$work/archive
bash "$archive_script" "$archive" "$twelve" "$thirteen" >"$work/made.log" ||
  fail "the archive was not made: $(cat "$work/made.log")"
for suite in bookworm trixie; do
  for file in Release "main/binary-$architecture/Packages" "main/binary-$architecture/Packages.gz"; do
    [ -f "$archive/dists/$suite/$file" ] || fail "dists/$suite/$file is missing"
  done
done

# Each release's system sees its own build; the upgraded one replaces the
# Debian 12 build with the Debian 13 one.
for case in "bookworm 0.1.0-1~deb12u1" "trixie 0.1.0-1~deb13u1"; do
  read -r suite version <<<"$case"
  apt_in "$suite" "deb [trusted=yes] file:$archive $suite main" "" -- apt-get update >"$work/$suite.log" 2>&1 ||
    fail "apt-get update on $suite: $(cat "$work/$suite.log")"
  [ "$(offered "$suite")" = "$version" ] || fail "$suite offers $(offered "$suite" | tr '\n' ' '), not $version alone"
  [ "$(candidate "$suite")" = "$version" ] || fail "$suite's candidate is $(candidate "$suite"), not $version"
done
apt_in upgraded "deb [trusted=yes] file:$archive trixie main" 0.1.0-1~deb12u1 -- apt-get update >/dev/null 2>&1
upgrade=$(apt_in upgraded "" "" -- apt-get --simulate full-upgrade 2>&1)
grep -q "^Inst tovren \[0.1.0-1~deb12u1\] (0.1.0-1~deb13u1 " <<<"$upgrade" ||
  fail "the full upgrade to trixie keeps the Debian 12 build: $upgrade"

# Signed: apt reads the suite with the archive's key and no [trusted=yes].
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "Tovren test archive <archive@example.org>" \
  ed25519 sign never 2>"$work/gpg.log" || fail "no key for the test: $(cat "$work/gpg.log")"
gpg --batch --export "archive@example.org" >"$work/archive-key.gpg"
signed=$work/signed
bash "$archive_script" --sign archive@example.org "$signed" "$twelve" >"$work/signed.log" 2>&1 ||
  fail "the signed archive was not made: $(cat "$work/signed.log")"
for file in InRelease Release.gpg; do
  [ -f "$signed/dists/bookworm/$file" ] || fail "the signed suite has no $file"
done
apt_in signed "deb [signed-by=$work/archive-key.gpg] file:$signed bookworm main" "" -- \
  apt-get update >"$work/signed-update.log" 2>&1 ||
  fail "apt refuses the signed suite: $(cat "$work/signed-update.log")"
[ "$(candidate signed)" = 0.1.0-1~deb12u1 ] || fail "the signed suite offers $(candidate signed)"
# Made again unsigned, the suite's old signatures go with it.
bash "$archive_script" "$signed" "$twelve" >/dev/null
[ ! -e "$signed/dists/bookworm/InRelease" ] || fail "the unsigned suite keeps its old InRelease"

# The same package again is no change; another build under the same file
# name is refused, and the published file stays.
before=$(sha256sum "$archive/pool/bookworm/$(basename "$twelve")")
bash "$archive_script" "$archive" "$twelve" >/dev/null 2>&1 || fail "the same package again was refused"
other=$(package 0.1.0-1~deb12u1 bookworm "another build")
if refused=$(bash "$archive_script" "$archive" "$other" 2>&1); then
  fail "another build under a published file name was taken"
fi
grep -q "published with other bytes" <<<"$refused" || fail "the refusal does not say why: $refused"
[ "$(sha256sum "$archive/pool/bookworm/$(basename "$twelve")")" = "$before" ] ||
  fail "the published file changed"

# A changelog's distribution is a folder of the archive: one release's name.
for distribution in "../../etc" "bookworm trixie" "UNRELEASED!"; do
  odd=$(package 0.1.0-1~deb12u2 "$distribution")
  if refused=$(bash "$archive_script" "$archive" "$odd" 2>&1); then
    fail "a changelog naming '$distribution' was taken"
  fi
  grep -q "names no single release" <<<"$refused" || fail "'$distribution' refused without the reason: $refused"
done
[ ! -e "$work/etc" ] || fail "a folder outside the archive was made"

[ "$failures" -eq 0 ] || exit 1
echo "the archive holds one suite per release, as apt reads it"
