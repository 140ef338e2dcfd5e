# Shell functions the benchmarks share: what a process tree costs, read
# from /proc. Sourced, not run.

# The process and all its descendants.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      keep[root] = 1; changed = 1
      while (changed) {
        changed = 0
        for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      }
      for (p in keep) print p
    }'
}

# CPU clock ticks (user and system, all threads) of the processes given.
cpu_ticks() {
  local total=0 pid fields
  for pid in "$@"; do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + $(echo "$fields" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

# "<thread> <context switches>" lines, voluntary and not, of every thread
# of the processes given.
thread_switches() {
  local pid task
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      awk -v t="${task##*/}" '/ctxt_switches:/ { n += $2 } END { if (NR) print t, n + 0 }' \
        "$task/status" 2>/dev/null || true
    done
  done
}
