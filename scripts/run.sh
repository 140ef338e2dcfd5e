#!/usr/bin/env bash
# Builds Tovren for running and starts it: installs what building and running
# need (scripts/install-deps.sh run), builds the "run" preset into build-run/
# and starts build-run/Tovren.app. The install's and the build's whole output
# go to build-run/build.log; on the terminal there is one line for the
# build's progress, then the application's own. Arguments go to the
# application. With --qa-isolated and no TOVREN_DATA_DIR, the test run gets a
# new folder under the temporary folder and two free ports of its own. On a
# machine without a display Tovren runs under Xvfb. Ctrl+C quits it.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build-run
log=build-run/build.log
: >"$log"
on_terminal=""
if [ -t 1 ]; then on_terminal=1; fi

failed() {  # failed <what>
  [ -z "$on_terminal" ] || printf '\n'
  echo "run.sh: $1 failed; the end of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
}

# The packages: their installer's own lines are shown (what it installs, a
# wait for apt, a password for sudo), apt's go to the log.
installed=0
bash scripts/install-deps.sh run 2>&1 | tee -a "$log" |
  { grep --line-buffered '^install-deps:' || true; } || installed=$?
[ "$installed" -eq 0 ] || failed "installing the packages (scripts/install-deps.sh run)"

# The build, as one line counting ninja's steps.
progress() {  # progress <text>
  if [ -n "$on_terminal" ]; then printf '\r\033[KBuilding Tovren: %s (full output: %s)' "$1" "$log"; fi
}
[ -n "$on_terminal" ] || echo "Building Tovren (full output: $log)"
progress "configuring"
cmake --preset run >>"$log" 2>&1 || failed "configuring (cmake --preset run)"
build() {
  local line
  NINJA_STATUS='[%f/%t] ' cmake --build --preset run 2>&1 | while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    # ninja's "[done/total] " (CMake's own check of its file lists is "[0/2]").
    if [[ $line =~ ^\[([1-9][0-9]*)/([0-9]+)\]\  ]]; then
      progress "step ${BASH_REMATCH[1]} of ${BASH_REMATCH[2]}"
    fi
  done
  return "${PIPESTATUS[0]}"
}
build || failed "building (cmake --build --preset run)"
progress "done"
[ -z "$on_terminal" ] || printf '\n'

app=build-run/Tovren.app/Contents/MacOS/Tovren

# A test run needs an empty folder of its own under the temporary folder and
# two distinct ports from 56000 to 65000.
isolated=""
for argument in "$@"; do
  if [ "$argument" = --qa-isolated ]; then isolated=1; fi
done
if [ -n "$isolated" ] && [ -z "${TOVREN_DATA_DIR:-}" ]; then
  listening() { (: >"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
  export TOVREN_DATA_DIR
  TOVREN_DATA_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tovren-qa-XXXXXX")
  if [ -z "${TOVREN_PORT:-}" ] || [ -z "${TOVREN_AGENT_PORT:-}" ]; then
    for _ in $(seq 50); do
      port=$((56000 + RANDOM % 8990))
      if ! listening "$port" && ! listening $((port + 1)); then break; fi
    done
    export TOVREN_PORT=$port TOVREN_AGENT_PORT=$((port + 1))
  fi
  echo "Test run: its data goes to $TOVREN_DATA_DIR"
fi

command=("$app" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here: Tovren runs under Xvfb, out of sight. Ctrl+C quits it."
  command=(xvfb-run -a -s "-screen 0 1600x1000x24" "${command[@]}")
else
  echo "Starting Tovren. Ctrl+Q in its window, or Ctrl+C here, quits it."
fi
exec "${command[@]}"
