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

step install bash scripts/install-deps.sh
step layers bash scripts/check-layers.sh
step configure cmake --preset ci
step build cmake --build --preset ci
step tests tests
