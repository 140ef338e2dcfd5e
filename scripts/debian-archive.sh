#!/usr/bin/env bash
# Puts Debian packages into the archive apt installs Tovren from, one suite
# per Debian release:
#   debian-archive.sh [--sign <key>] <archive folder> <package.deb>...
#
# Each package goes into the suite its changelog names (the release it is
# built for: bookworm, trixie), as pool/<suite>/<file>; the suite's index,
# dists/<suite>/main/binary-<architecture>/Packages(.gz), and its
# dists/<suite>/Release are made anew from what its pool holds. A system
# then lists the suite of its own release,
#   deb [signed-by=<the archive's key>] <address> bookworm main
# and apt there sees that release's build alone; upgraded to the next
# release, with the suite changed as in Debian's own lines, it sees the next
# one's. An archive whose suites all hold every build would offer Debian 12
# the Debian 13 build, whose version compares greater and whose libraries
# Debian 12 lacks.
#
# With --sign, each Release is signed with that gpg key (InRelease and
# Release.gpg), as apt asks of an archive it is to trust; without it the
# suites are unsigned, which apt reads only from a source marked
# [trusted=yes], for a test. A published file is never changed: a package
# whose file name the pool holds with other bytes is refused (a new build
# takes a new version). Needs dpkg-dev (dpkg-scanpackages,
# dpkg-parsechangelog) and, to sign, gpg.
set -euo pipefail

die() {
  echo "debian-archive: $*" >&2
  exit 1
}
usage() {
  echo "usage: debian-archive.sh [--sign <key>] <archive folder> <package.deb>..." >&2
  exit 2
}

key=""
if [ "${1:-}" = --sign ]; then
  [ $# -ge 2 ] || usage
  key=$2
  shift 2
fi
[ $# -ge 2 ] || usage
archive=$1
shift
for tool in dpkg-deb dpkg-scanpackages dpkg-parsechangelog sha256sum gzip; do
  command -v "$tool" >/dev/null || die "$tool is missing (dpkg-dev, coreutils, gzip)"
done
[ -z "$key" ] || command -v gpg >/dev/null || die "gpg is missing: it signs the suites"

# The suite a package's changelog names; its version must be the package's.
suite_of() {
  local deb=$1 name version changelog folder entry suite logged
  name=$(dpkg-deb -f "$deb" Package) || die "$deb is no Debian package"
  version=$(dpkg-deb -f "$deb" Version)
  folder=$(mktemp -d)
  for changelog in changelog.Debian.gz changelog.gz; do
    if dpkg-deb --fsys-tarfile "$deb" |
        tar -xOf - "./usr/share/doc/$name/$changelog" 2>/dev/null | gzip -dc >"$folder/changelog" &&
        [ -s "$folder/changelog" ]; then
      break
    fi
  done
  [ -s "$folder/changelog" ] || { rm -rf "$folder"; die "$deb holds no changelog"; }
  entry=$(dpkg-parsechangelog -l "$folder/changelog" 2>/dev/null) || true
  rm -rf "$folder"
  suite=$(sed -n 's/^Distribution: //p' <<<"$entry")
  logged=$(sed -n 's/^Version: //p' <<<"$entry")
  # The suite is a folder of the archive: one release's name, no path.
  [[ $suite =~ ^[a-z][a-z0-9-]*$ ]] || die "$deb: its changelog names no single release: '$suite'"
  [ "$logged" = "$version" ] || die "$deb is $version, its changelog's entry $logged"
  echo "$suite"
}

declare -A touched=()
for deb in "$@"; do
  [ -f "$deb" ] || die "$deb does not exist"
  suite=$(suite_of "$deb")
  pool=$archive/pool/$suite
  published=$pool/$(basename "$deb")
  mkdir -p "$pool"
  if [ -e "$published" ]; then
    cmp -s "$deb" "$published" ||
      die "$published is published with other bytes: a new build takes a new version"
  else
    cp "$deb" "$published.partial"
    mv "$published.partial" "$published"
  fi
  touched[$suite]=1
done

# Each suite touched: its indexes, its Release, its signatures.
for suite in "${!touched[@]}"; do
  dists=$archive/dists/$suite
  architectures=$(for deb in "$archive/pool/$suite"/*.deb; do dpkg-deb -f "$deb" Architecture; done |
    sort -u | tr '\n' ' ')
  architectures=${architectures% }
  rm -rf "$dists.partial"
  for architecture in $architectures; do
    index=$dists.partial/main/binary-$architecture
    mkdir -p "$index"
    # Paths in the index are the archive's own, from its top.
    (cd "$archive" && dpkg-scanpackages --multiversion --arch "$architecture" "pool/$suite" 2>/dev/null) \
      >"$index/Packages"
    gzip -9 -n -c "$index/Packages" >"$index/Packages.gz"
  done
  {
    echo "Origin: Tovren"
    echo "Label: Tovren"
    echo "Suite: $suite"
    echo "Codename: $suite"
    echo "Date: $(LC_ALL=C date -u -R)"
    echo "Architectures: $architectures"
    echo "Components: main"
    echo "SHA256:"
    (cd "$dists.partial" && for file in main/binary-*/Packages*; do
      echo " $(sha256sum "$file" | cut -d' ' -f1) $(stat -c %s "$file") $file"
    done)
  } >"$dists.partial/Release"
  if [ -n "$key" ]; then
    gpg --batch --yes --local-user "$key" --clearsign -o "$dists.partial/InRelease" \
      "$dists.partial/Release" || die "gpg could not sign $suite with $key"
    gpg --batch --yes --local-user "$key" --armor --detach-sign -o "$dists.partial/Release.gpg" \
      "$dists.partial/Release" || die "gpg could not sign $suite with $key"
  fi
  rm -rf "$dists"
  mv "$dists.partial" "$dists"
  packages=("$archive/pool/$suite"/*.deb)
  echo "debian-archive: $suite: ${#packages[@]} package(s) for $architectures" \
    "($([ -n "$key" ] && echo "signed with $key" || echo unsigned))"
done
