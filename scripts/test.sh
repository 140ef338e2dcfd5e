#!/usr/bin/env bash
# The whole check, as CI runs it (.ci/run): installs what building, running
# and testing need (scripts/install-deps.sh test), checks the modules'
# layering, builds everything with the test build (preset "ci", in build-ci/)
# and runs every test. Tests run several per core: most of them wait on
# child processes, sockets and timers rather than compute; those that draw on
# a desktop of their own take one of the desktop slots of
# cmake/test-resources.json. Tests that open windows start a display of their
# own (Xvfb), so none needs one from here.
#
# Ends with how long each step took and the tests skipped with their reasons;
# a failure names its step. Under CI=true a test that misses a component it
# needs fails instead of skipping (testkit/MissingComponent.h).
set -euo pipefail
cd "$(dirname "$0")/.."

times=()
current=""
declare -A background_pids=()

finish() {
  local status=$? name
  set +e
  for name in "${!background_pids[@]}"; do
    kill "${background_pids[$name]}" 2>/dev/null
  done
  [ ${#times[@]} -eq 0 ] || echo "test.sh: ${times[*]}"
  if [ "$status" -ne 0 ]; then
    echo "test.sh: the step \"$current\" failed (exit status $status)" >&2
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
}

# Work that runs beside the build: `background <name> <command...>` starts it
# with its output in build-ci/<name>.log; `step <name> await <name>` waits for
# it and shows the end of its log when it failed.
background() {
  local name=$1
  shift
  mkdir -p build-ci
  "$@" >"build-ci/$name.log" 2>&1 &
  background_pids[$name]=$!
}
await() {
  local name=$1 pid=${background_pids[$1]}
  unset "background_pids[$name]"
  if ! wait "$pid"; then
    echo "test.sh: $name failed; the end of build-ci/$name.log:" >&2
    tail -n 40 "build-ci/$name.log" >&2
    return 1
  fi
}

# Tests run four per core: most of them wait on child processes, sockets
# and timers. The desktop tests, which draw and start browsers, take the
# desktop slots: three (cmake/test-resources.json), or one per core on a
# machine with fewer cores, where three at once missed their waits on two
# loaded cores. A test with a compositor of its own also takes one of the
# compositor slots, one per two cores (cmake/TovrenModule.cmake): on two
# cores they run one at a time.
tests() {
  local cores desktops status=0 results=$PWD/build-ci/Testing/results.xml
  local slots=$PWD/build-ci/Testing/test-resources.json
  cores=$(nproc 2>/dev/null || echo 2)
  desktops=$((cores < 3 ? cores : 3))
  compositors=$((cores / 2 < 1 ? 1 : cores / 2))
  mkdir -p build-ci/Testing
  printf '{ "version": { "major": 1, "minor": 0 },\n  "local": [ { "desktops": [ { "id": "all", "slots": %d } ],\n    "compositors": [ { "id": "all", "slots": %d } ] } ] }\n' \
    "$desktops" "$compositors" >"$slots"
  rm -f "$results"
  # The ci test preset reads the slots from there.
  ctest --preset ci -j $((cores * 4)) --output-junit "$results" ||
    status=$?
  if [ -f "$results" ]; then
    python3 scripts/skipped-tests.py "$results" | sed 's/^/test.sh: /'
  fi
  return "$status"
}

# The Debian roots the newer desktops' tests run in are made (once per
# machine) while the project builds. A root that cannot be made fails the
# tests that need it with the maker's reason; the other tests still run.
roots() {
  await roots || echo "test.sh: the desktop tests in that root will fail" >&2
}

step install bash scripts/install-deps.sh test
background roots bash scripts/make-test-roots.sh
step layers bash scripts/check-layers.sh
step configure cmake --preset ci
step build cmake --build --preset ci
step roots roots
step tests tests
