#!/usr/bin/env bash
# How long a blocked page stays readable under Wayland: from the moment the
# browser is in front with the page's title to the moment the card lies over
# its window, for Firefox ESR and Chromium on each desktop named. Each round
# runs the end-to-end cover test of the Wayland tests
# (WaylandBrowserCoverTest) on a desktop of its own, which keeps that time in
# its record (page_in_front_to_cover_ms); the medians and the longest of the
# rounds are printed.
#
#   bash bench/browser_cover_wayland.sh [build folder]   (default: build-ci)
#
# DESKTOPS lists "desktop:version" pairs as the Wayland tests take them
# (default: GNOME Shell 43 of this machine and 50 of the forky root, which
# scripts/make-test-roots.sh makes once per machine); ROUNDS rounds each.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build-ci}
ROUNDS=${ROUNDS:-3}
DESKTOPS=${DESKTOPS:-"gnome:43 gnome@forky:50"}
TESTS="$BUILD/blocker/host/tovren_blocker_host_wayland_tests"

if [ ! -x "$TESTS" ]; then
  echo "missing $TESTS: build the ci preset's target tovren_blocker_host_wayland_tests first" >&2
  exit 1
fi

work=$(mktemp -d /tmp/tovren-cover-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-16s %-10s %8s %10s %8s %7s\n' desktop browser rounds "median ms" "max ms" "> 2 s"
for pair in $DESKTOPS; do
  desktop=${pair%%:*}
  version=${pair#*:}
  : > "$work/times"
  for round in $(seq "$ROUNDS"); do
    if ! TOVREN_TEST_DESKTOP=$desktop TOVREN_TEST_DESKTOP_VERSION=$version "$TESTS" \
      --gtest_output="xml:$work/round.xml" >"$work/round.log" 2>&1; then
      echo "$desktop $version round $round failed; the end of its output:" >&2
      tail -n 20 "$work/round.log" >&2
      exit 1
    fi
    # One line per browser: its name, then the time kept.
    awk '/<testcase / { match($0, /name="[^"]*\/([A-Za-z]+)"/); n = substr($0, RSTART, RLENGTH);
                        sub(/.*\//, "", n); sub(/"$/, "", n) }
         /page_in_front_to_cover_ms/ { match($0, /value="[0-9]+"/);
                        print n, substr($0, RSTART + 7, RLENGTH - 8) }' \
      "$work/round.xml" >> "$work/times"
  done
  for browser in Firefox Chromium; do
    grep "^$browser " "$work/times" | awk '{ print $2 }' > "$work/one" || true
    [ -s "$work/one" ] || { printf '%-16s %-10s %8s\n' "$desktop $version" "$browser" 0; continue; }
    printf '%-16s %-10s %8d %10s %8s %7d\n' "$desktop $version" "$browser" "$(wc -l < "$work/one")" \
      "$(median < "$work/one")" "$(sort -n "$work/one" | tail -1)" "$(awk '$1 > 2000' "$work/one" | wc -l)"
  done
done
echo "goal: covered within 2 s of the page coming to the front"
