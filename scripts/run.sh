#!/usr/bin/env bash
# Installs what the project needs, builds Tovren and starts it. Arguments are
# passed to the application (for example --qa-isolated). On a machine
# without a display Tovren runs under Xvfb; the local server's address is
# printed either way. Ctrl+C quits it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target Tovren

app=build/Tovren.app/Contents/MacOS/Tovren
address="http://127.0.0.1:${TOVREN_PORT:-55180}"
if [ -n "${TOVREN_WEB_URL:-}" ]; then
  address="$TOVREN_WEB_URL (development address; no local server)"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting Tovren under Xvfb. Local server: $address"
  exec xvfb-run -a -s "-screen 0 1600x1000x24" "$app" "$@"
fi
echo "Starting Tovren. Local server: $address"
exec "$app" "$@"
