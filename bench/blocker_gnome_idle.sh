#!/usr/bin/env bash
# What blocking costs while nothing blocked is in front, under GNOME Shell on
# Wayland: the CPU time and the context switches (voluntary and not) of
# Tovren's whole process tree and of gnome-shell over IDLE seconds, with a
# block list that blocks now (an app and a site, all day) against the same
# list switched off. Tovren's own window stays in front.
#
#   bash bench/blocker_gnome_idle.sh [build folder]     (default: build)
#
# Everything is private: a temporary home, a session and a system bus of the
# script's own, and a headless GNOME Shell (this machine's) on a Wayland
# display of its own with Tovren's extension put in place and enabled before
# it starts, as after a login. Each round starts Tovren in a test run with
# the list off, then with it on, each measured once it has had SETTLE
# seconds to settle, one right after the other so that the machine's load
# falls on both alike. The ratios of each round and their medians are
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-30}
SETTLE=${SETTLE:-15}
APP="$BUILD/Tovren.app/Contents/MacOS/Tovren"
EXTENSION="$BUILD/Tovren.app/Contents/Resources/gnome-shell-extension"

if [ ! -x "$APP" ] || [ ! -f "$EXTENSION/metadata.json" ]; then
  echo "missing $APP or its GNOME Shell extension: build the target Tovren first" >&2
  exit 1
fi
for program in gnome-shell dbus-daemon gsettings; do
  command -v "$program" >/dev/null || { echo "missing $program" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tovren-gnome-idle-XXXXXX)
pids=()
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work"/{home,config,data,cache,runtime,buses}
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" \
  XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
unset DISPLAY WAYLAND_DISPLAY GSETTINGS_BACKEND DBUS_SESSION_BUS_ADDRESS

# A message bus of the script's own (the desktop's usual session
# configuration, whose services it starts on demand); sets bus_address.
start_bus() {
  local output
  output=$(dbus-daemon --session --address="unix:dir=$work/buses" --fork \
    --print-address=1 --print-pid=1)
  bus_address=$(echo "$output" | sed -n 1p)
  pids+=("$(echo "$output" | sed -n 2p)")
}
start_bus; DBUS_SESSION_BUS_ADDRESS=$bus_address
start_bus; DBUS_SYSTEM_BUS_ADDRESS=$bus_address
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS

# The extension as the app puts it in place for this shell's version.
major=$(gnome-shell --version | grep -o '[0-9]*' | head -1)
uuid=$(sed -n 's/.*"uuid": *"\([^"]*\)".*/\1/p' "$EXTENSION/metadata.json")
folder="$XDG_DATA_HOME/gnome-shell/extensions/$uuid"
mkdir -p "$folder"
cp "$EXTENSION/metadata.json" "$folder/"
if [ "$major" -ge 45 ]; then entry=entry-module.js; else entry=entry-legacy.js; fi
{ cat "$EXTENSION/$entry"; echo; cat "$EXTENSION/windows.js"; } > "$folder/extension.js"
gsettings set org.gnome.shell enabled-extensions "['$uuid']"
gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'

gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 \
  --wayland-display tovren-bench > "$work/shell.log" 2>&1 &
shell_pid=$!
pids+=("$shell_pid")
for _ in $(seq 1200); do
  [ -S "$XDG_RUNTIME_DIR/tovren-bench" ] && break
  kill -0 "$shell_pid" 2>/dev/null || { echo "gnome-shell ended at start" >&2; exit 1; }
  sleep 0.05
done
export WAYLAND_DISPLAY=tovren-bench GDK_BACKEND=wayland GSK_RENDERER=cairo

# Waits (at most 60 s) until the file holds the text.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 1200); do
    if [ -f "$file" ] && grep -q "$text" "$file"; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for '$text' in $file" >&2
  return 1
}

# What a process tree costs: tree_pids, cpu_ticks, thread_switches.
. bench/process_cost.sh

# "<app ticks> <app switches> <shell ticks> <shell switches>" over IDLE
# seconds; the switches count the threads alive at both ends.
idle_cost() {
  local app_tree app0 app1 shell0 shell1
  app_tree=$(tree_pids "$1")
  # shellcheck disable=SC2086
  app0=$(cpu_ticks $app_tree); shell0=$(cpu_ticks "$shell_pid")
  # shellcheck disable=SC2086
  thread_switches $app_tree > "$work/app0"; thread_switches "$shell_pid" > "$work/shell0"
  sleep "$IDLE"
  # shellcheck disable=SC2086
  app1=$(cpu_ticks $app_tree); shell1=$(cpu_ticks "$shell_pid")
  # shellcheck disable=SC2086
  thread_switches $app_tree > "$work/app1"; thread_switches "$shell_pid" > "$work/shell1"
  local delta='NR == FNR { before[$1] = $2; next } ($1 in before) { n += $2 - before[$1] } END { print n + 0 }'
  echo "$((app1 - app0)) $(awk "$delta" "$work/app0" "$work/app1")" \
    "$((shell1 - shell0)) $(awk "$delta" "$work/shell0" "$work/shell1")"
}

# The block list of the test run: it blocks all day (an app and a site)
# when $1 is true.
write_list() {
  cat > "$data/blocker.json" <<EOF
{"schema": 2, "list": {"on": $1, "rev": 1,
  "items": [{"id": "app:org.tovren.BlockedProbe", "name": "Blocked Probe"},
            {"id": "site:example.org", "name": "example.org"}],
  "windows": [{"id": "day", "days": [1, 2, 3, 4, 5, 6, 7], "start": 0, "end": 1425},
              {"id": "night", "days": [1, 2, 3, 4, 5, 6, 7], "start": 1425, "end": 0}]},
 "passes": [], "releasedSessionIDs": [], "tombstones": []}
EOF
}

# Starts Tovren in the test run's data folder (with --qa-resume, on the
# folder an earlier start made).
start_app() {
  local port
  port=$(shuf -i 56000-64000 -n 1)
  rm -f "$data/Library/Logs/Tovren/agentd.log"
  : > "$work/app.err"
  TOVREN_DATA_DIR="$data" TOVREN_PORT="$port" TOVREN_AGENT_PORT=$((port + 1)) \
    "$APP" --qa-isolated --qa-blocker "$@" 2> "$work/app.err" &
  app_pid=$!
}

stop_app() {
  kill -TERM "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
}

# Runs Tovren with the list on or off and prints its idle cost.
measure() {
  local on=$1
  write_list "$on"
  start_app --qa-resume
  if ! wait_for "$data/Library/Logs/Tovren/agentd.log" "ms after launch" ||
    { [ "$on" = true ] && ! wait_for "$work/app.err" "desktop back-end gnome-shell"; }; then
    tail -20 "$work/app.err" >&2
    return 1
  fi
  sleep "$SETTLE"
  idle_cost "$app_pid"
  stop_app
}

# A test run starts on an empty folder; later ones resume it.
data=$(mktemp -d /tmp/tovren-qa-gnome-idle-XXXXXX)
trap 'cleanup; rm -rf "$data"' EXIT
start_app
wait_for "$data/Library/Logs/Tovren/agentd.log" "ms after launch" || { tail -20 "$work/app.err" >&2; exit 1; }
stop_app

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "GNOME Shell $(gnome-shell --version | grep -o '[0-9.]*$'), $IDLE s per measurement"
printf '%-8s %22s %22s %30s\n' "" "off: app cpu/switches" "on: app cpu/switches" "shell cpu/switches off -> on"
: > "$work/ratios"
for round in $(seq "$ROUNDS"); do
  measure false > "$work/off"
  measure true > "$work/on"
  read -r off_cpu off_ctx off_shell_cpu off_shell_ctx < "$work/off"
  read -r on_cpu on_ctx on_shell_cpu on_shell_ctx < "$work/on"
  printf '%-8s %22s %22s %30s\n' "round $round" "$off_cpu/$off_ctx" "$on_cpu/$on_ctx" \
    "$off_shell_cpu/$off_shell_ctx -> $on_shell_cpu/$on_shell_ctx"
  echo "$(ratio "$on_cpu" "$off_cpu") $(ratio "$on_ctx" "$off_ctx")" \
    "$(ratio "$on_shell_cpu" "$off_shell_cpu") $(ratio "$on_shell_ctx" "$off_shell_ctx")" >> "$work/ratios"
done
echo
printf '%-32s %8s\n' "median of $ROUNDS rounds, blocking/not" "ratio"
printf '%-32s %8s\n' "Tovren CPU" "$(awk '{ print $1 }' "$work/ratios" | median)"
printf '%-32s %8s\n' "Tovren context switches" "$(awk '{ print $2 }' "$work/ratios" | median)"
printf '%-32s %8s\n' "gnome-shell CPU" "$(awk '{ print $3 }' "$work/ratios" | median)"
printf '%-32s %8s\n' "gnome-shell context switches" "$(awk '{ print $4 }' "$work/ratios" | median)"
echo "goal: every ratio at most 1.5"
