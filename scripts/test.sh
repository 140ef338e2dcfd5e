#!/usr/bin/env bash
# Installs what the project needs, checks the modules' layering, builds
# everything with the test build (preset "ci", in build-ci/) and runs every
# test. Tests labelled "gui" need a display; without one they run under Xvfb.
# Ends with how long each step took.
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
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1600x1000x24" ctest --preset ci -j "$jobs"
  else
    ctest --preset ci -j "$jobs"
  fi
}

step install bash scripts/install-deps.sh
step layers bash scripts/check-layers.sh
step configure cmake --preset ci
step build cmake --build --preset ci
step tests tests
