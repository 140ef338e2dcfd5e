#!/usr/bin/env bash
# Launch time and memory of Tovren next to a bare GTK 4 + WebKitGTK window
# that loads the same page from the same server (Tovren's own, in a test run).
#
#   bash bench/launch_compare.sh [build folder]     (default: build)
#
# For each round: Tovren starts in a private test run; its launch time is the
# line it writes to its agent log (process start to the window's first
# frame); its resident memory (VmRSS of the application process) is read once
# the page has had SETTLE seconds to load. Then the bare window loads
# Tovren's page and is measured the same way. The first round warms the
# caches and is left out; the medians of the other rounds are printed with
# their ratios. Then, once, the cost of sitting idle: the CPU time and the
# context switches of each program's whole process tree (its web processes
# and helpers too) over IDLE seconds once it has settled, with nothing
# blocked, each measured once its page has had IDLE_SETTLE seconds to load
# and settle (a launch on a busy machine is still loading after SETTLE).
# Without a display the script runs itself under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
ROUNDS=${ROUNDS:-5}
SETTLE=${SETTLE:-3}
IDLE=${IDLE:-30}
IDLE_SETTLE=${IDLE_SETTLE:-15}
APP="$BUILD/Tovren.app/Contents/MacOS/Tovren"
BARE="$BUILD/bench/bare_webview"

for program in "$APP" "$BARE"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: build the targets Tovren and bare_webview first" >&2
    exit 1
  fi
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

# Waits (at most 30 s) until the file holds the text.
wait_for() {
  local file=$1 text=$2
  for _ in $(seq 600); do
    if [ -f "$file" ] && grep -q "$text" "$file"; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for '$text' in $file" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# What a process tree costs: tree_pids, cpu_ticks, thread_switches.
. bench/process_cost.sh

# "<cpu ticks> <context switches>" of the tree under $1 over IDLE seconds;
# the switches count the threads alive at both ends.
idle_cost() {
  local pids cpu0 cpu1
  pids=$(tree_pids "$1")
  # shellcheck disable=SC2086
  cpu0=$(cpu_ticks $pids)
  # shellcheck disable=SC2086
  thread_switches $pids > "$work/switches0"
  sleep "$IDLE"
  # shellcheck disable=SC2086
  cpu1=$(cpu_ticks $pids)
  # shellcheck disable=SC2086
  thread_switches $pids > "$work/switches1"
  echo "$((cpu1 - cpu0)) $(awk 'NR == FNR { before[$1] = $2; next }
    ($1 in before) { n += $2 - before[$1] } END { print n + 0 }' "$work/switches0" "$work/switches1")"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

work=$(mktemp -d /tmp/tovren-launch-compare-XXXXXX)
app_pid=""
bare_pid=""
cleanup() {
  [ -n "$bare_pid" ] && kill "$bare_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" /tmp/tovren-qa-launch-compare-*
}
trap cleanup EXIT

: > "$work/app_ms"; : > "$work/app_rss"; : > "$work/bare_ms"; : > "$work/bare_rss"
for round in $(seq 0 "$ROUNDS"); do
  data=$(mktemp -d /tmp/tovren-qa-launch-compare-XXXXXX)
  port=$(shuf -i 56000-64000 -n 1)
  TOVREN_DATA_DIR="$data" TOVREN_PORT="$port" TOVREN_AGENT_PORT=$((port + 1)) \
    "$APP" --qa-isolated 2>"$work/app.err" &
  app_pid=$!
  # A test run keeps its logs in its data folder.
  log="$data/Library/Logs/Tovren/agentd.log"
  wait_for "$log" "ms after launch"
  app_ms=$(sed -n 's/.* · \([0-9]*\) ms after launch$/\1/p' "$log" | head -1)
  sleep "$SETTLE"
  app_rss=$(rss_kib "$app_pid")

  "$BARE" "http://127.0.0.1:$port/" > "$work/bare.out" 2>"$work/bare.err" &
  bare_pid=$!
  wait_for "$work/bare.out" "first frame"
  wait_for "$work/bare.out" "loaded"
  bare_ms=$(sed -n 's/^first frame \([0-9]*\) ms$/\1/p' "$work/bare.out")
  sleep "$SETTLE"
  bare_rss=$(rss_kib "$bare_pid")

  kill "$bare_pid"; wait "$bare_pid" 2>/dev/null || true; bare_pid=""
  kill -TERM "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
  rm -rf "$data"

  if [ "$round" -eq 0 ]; then
    echo "warm-up: Tovren ${app_ms} ms, ${app_rss} KiB; bare ${bare_ms} ms, ${bare_rss} KiB"
    continue
  fi
  echo "round $round: Tovren ${app_ms} ms, ${app_rss} KiB; bare ${bare_ms} ms, ${bare_rss} KiB"
  echo "$app_ms" >> "$work/app_ms"; echo "$app_rss" >> "$work/app_rss"
  echo "$bare_ms" >> "$work/bare_ms"; echo "$bare_rss" >> "$work/bare_rss"
done

app_ms=$(median < "$work/app_ms"); bare_ms=$(median < "$work/bare_ms")
app_rss=$(median < "$work/app_rss"); bare_rss=$(median < "$work/bare_rss")
echo
printf '%-28s %10s %10s %8s\n' "median of $ROUNDS rounds" "Tovren" "bare" "ratio"
printf '%-28s %10s %10s %8.2f\n' "launch to first frame (ms)" "$app_ms" "$bare_ms" "$(awk -v a="$app_ms" -v b="$bare_ms" 'BEGIN { print a / b }')"
printf '%-28s %10s %10s %8.2f\n' "resident memory (KiB)" "$app_rss" "$bare_rss" "$(awk -v a="$app_rss" -v b="$bare_rss" 'BEGIN { print a / b }')"
echo "goal: both ratios at most 1.15"

# Idle: Tovren alone, then the bare window on Tovren's page.
data=$(mktemp -d /tmp/tovren-qa-launch-compare-XXXXXX)
port=$(shuf -i 56000-64000 -n 1)
TOVREN_DATA_DIR="$data" TOVREN_PORT="$port" TOVREN_AGENT_PORT=$((port + 1)) \
  "$APP" --qa-isolated 2>"$work/app.err" &
app_pid=$!
wait_for "$data/Library/Logs/Tovren/agentd.log" "ms after launch"
sleep "$IDLE_SETTLE"
read -r app_cpu app_ctx < <(idle_cost "$app_pid")
"$BARE" "http://127.0.0.1:$port/" > "$work/bare.out" 2>"$work/bare.err" &
bare_pid=$!
wait_for "$work/bare.out" "loaded"
sleep "$IDLE_SETTLE"
read -r bare_cpu bare_ctx < <(idle_cost "$bare_pid")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
printf '%-28s %10s %10s %8s\n' "idle for $IDLE s, whole tree" "Tovren" "bare" "ratio"
printf '%-28s %10s %10s %8s\n' "CPU (clock ticks)" "$app_cpu" "$bare_cpu" "$(ratio "$app_cpu" "$bare_cpu")"
printf '%-28s %10s %10s %8s\n' "context switches" "$app_ctx" "$bare_ctx" "$(ratio "$app_ctx" "$bare_ctx")"
echo "goal: both ratios at most 1.5"
