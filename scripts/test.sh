#!/usr/bin/env bash
# Installs what the project needs, checks the modules' layering, builds
# everything and runs every test. Tests labelled "gui" need a display; without
# one they run under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/check-layers.sh
cmake --preset default
cmake --build --preset default
jobs=$(nproc 2>/dev/null || echo 2)
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  xvfb-run -a -s "-screen 0 1600x1000x24" ctest --preset default -j "$jobs"
else
  ctest --preset default -j "$jobs"
fi
