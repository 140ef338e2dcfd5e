#!/usr/bin/env bash
# Installs what the project needs, checks the modules' layering, builds
# everything with the test build (preset "ci", in build-ci/) and runs every
# test, as many at once as there are cores. Tests that open windows start a
# display of their own (Xvfb), so none needs one from here. Ends with how long
# each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

times=()
trap 'echo "test.sh: ${times[*]:-}"' EXIT
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  times+=("$name $((SECONDS - start))s")
}
tests() {
  ctest --preset ci -j "$(nproc 2>/dev/null || echo 2)"
}

# The Debian roots the newer desktops' tests run in are made (once per
# machine) while the project builds; a root that cannot be made fails its
# tests with the maker's reason.
roots_log=$(mktemp)
roots() {
  if ! wait "$roots_pid"; then
    echo "test.sh: a Debian root of the desktop tests could not be made:"
    cat "$roots_log"
  fi
  rm -f "$roots_log"
}

step install bash scripts/install-deps.sh
bash scripts/make-test-roots.sh >"$roots_log" 2>&1 &
roots_pid=$!
step layers bash scripts/check-layers.sh
step configure cmake --preset ci
step build cmake --build --preset ci
step roots roots
step tests tests
