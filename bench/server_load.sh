#!/usr/bin/env bash
# Load test of the loopback server against nginx (one worker) serving the same
# file on another loopback port: wrk with 64 connections and
# "Connection: close" on GET /api/health and GET /index.html, so every request
# is a new connection and pays the peer check.
#
# Every comparison is made side by side: the two servers compared are
# measured at the same time, each by its own wrk, on the same cores, so that
# whatever else the machine does falls on both alike. After a warm-up, each
# of ROUNDS rounds measures two pairs, in alternating order:
#   - Tovren as it ships against nginx ("tovren/nginx");
#   - Tovren as it ships against the same binary run with --no-peer-check
#     ("checked/unchecked": what the peer check costs).
# Printed per path and pair: the median requests/s of each, the median of the
# rounds' ratios with every round's own, and the CPU time per request (user
# and system, from /proc), which other load on the machine moves far less
# than requests/s: the whole process's (nginx: its worker's), and for Tovren
# that of the server's one serial queue (the thread named "local-server").
#
#   bench/server_load.sh [build folder]    (default: ./build)
# Environment: SERVER_PORT (default 61180), NGINX_PORT (61181) and
# UNCHECKED_PORT (61182), all above the usual ephemeral port range;
# DURATION (5s per run); ROUNDS (5); WARMUP (2s per server and path);
# THREADS (threads of each wrk, 2); CORES (a taskset list such as "0,1": the
# three servers run on these cores only, and the wrk processes on the others;
# unset: everything may run anywhere).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
serve="$build/bench/tovren_serve"
server_port="${SERVER_PORT:-61180}"
nginx_port="${NGINX_PORT:-61181}"
unchecked_port="${UNCHECKED_PORT:-61182}"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-5}"
warmup="${WARMUP:-2s}"
threads="${THREADS:-2}"
cores="${CORES:-}"

# Servers on CORES, load generators on the other cores.
on_server_cores=()
on_client_cores=()
if [ -n "$cores" ]; then
  command -v taskset >/dev/null || { echo "server_load: CORES needs taskset" >&2; exit 1; }
  client_cores="$(python3 -c 'import os, sys
def parse(text):
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out
rest = sorted(os.sched_getaffinity(0) - parse(sys.argv[1]))
print(",".join(map(str, rest)))' "$cores")"
  on_server_cores=(taskset -c "$cores")
  [ -n "$client_cores" ] && on_client_cores=(taskset -c "$client_cores")
fi

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
    echo "server_load: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$serve" ] || { echo "server_load: build $serve first (ninja -C $build tovren_serve)" >&2; exit 1; }

work="$(mktemp -d -t tovren-load-XXXXXX)"
server_pid=""
nginx_pid=""
unchecked_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$unchecked_pid" ] && kill "$unchecked_pid" 2>/dev/null && wait "$unchecked_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$root/server/tests/data/web" "$work/web"
# Files served are read from the page cache; let both servers see settled files.
touch -d '-1 minute' "$work/web/index.html"

# nginx: one worker, no access log, everything under the temporary prefix.
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un);"
health_body='{"at":1700000000123,"instanceId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","ok":true,"service":"tovren-local"}'
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/web;
    location = /api/health {
      default_type "application/json; charset=utf-8";
      return 200 '$health_body';
    }
  }
}
CONF
"${on_server_cores[@]}" "$nginx_bin" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
"${on_server_cores[@]}" "$serve" "$work/web" "$server_port" > "$work/serve.log" 2>&1 &
server_pid=$!
"${on_server_cores[@]}" "$serve" "$work/web" "$unchecked_port" --no-peer-check \
  > "$work/unchecked.log" 2>&1 &
unchecked_pid=$!

wait_for() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server_load: nothing answers on port $1" >&2
  cat "$work/serve.log" "$work/nginx-error.log" 2>/dev/null >&2 || true
  exit 1
}
wait_for "$server_port"
wait_for "$nginx_port"
wait_for "$unchecked_port"
# nginx's one worker serves; its master only waits.
nginx_worker="$(cat "/proc/$nginx_pid/task/$nginx_pid/children" 2>/dev/null | awk '{print $1}')"
[ -n "$nginx_worker" ] || { echo "server_load: nginx has no worker" >&2; exit 1; }

# CPU time (user + system, in clock ticks) process $1 has used so far, and
# that of its thread named local-server: "<process> <queue>".
cpu_ticks() {
  local process queue=0 task
  process="$(awk '{ print $14 + $15 }' "/proc/$1/stat")"
  for task in /proc/"$1"/task/*; do
    if [ "$(cat "$task/comm" 2>/dev/null)" = local-server ]; then
      queue="$(awk '{ print $14 + $15 }' "$task/stat")"
    fi
  done
  echo "$process $queue"
}
ticks_per_second="$(getconf CLK_TCK)"

# Runs wrk for `duration` against url $1 served by process $2 and writes
# "<requests/s> <p99 in ms> <requests> <CPU ticks of pid> <ticks of its
# queue>" to file $3.
measure() {
  local out before after before_queue after_queue
  read -r before before_queue < <(cpu_ticks "$2")
  out="$("${on_client_cores[@]}" wrk -t"$threads" -c64 -d"$duration" --latency \
    -H "Connection: close" "$1")"
  read -r after after_queue < <(cpu_ticks "$2")
  local rps p99 requests errors ms
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  requests="$(awk '/ requests in / {print $1}' <<<"$out")"
  errors="$(awk '/Non-2xx|Socket errors/' <<<"$out")"
  [ -n "$errors" ] && echo "  (wrk: $errors)" >&2
  ms="$(awk -v v="$p99" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }')"
  echo "$rps $ms $requests $((after - before)) $((after_queue - before_queue))" > "$3"
}

# The median of the numbers in $2 and the lowest and highest, with $1
# decimals: "<median> <lowest> <highest>".
stats() {
  awk -v r="$2" -v d="$1" 'BEGIN {
    k = split(r, v, " ");
    for (i = 1; i <= k; ++i) for (j = i + 1; j <= k; ++j) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    m = k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2;
    printf "%.*f %.*f %.*f\n", d, m, d, v[1], d, v[k] }'
}
median() { stats "$1" "$2" | cut -d' ' -f1; }

# Measures two servers side by side: url $1 served by process $2 into file
# $3, and url $4 served by process $5 into file $6, at the same time.
side_by_side() {
  measure "$1" "$2" "$3" &
  local other=$!
  measure "$4" "$5" "$6"
  wait "$other"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }'; }
per_request() { awk -v t="$1" -v n="$2" -v hz="$ticks_per_second" \
  'BEGIN { printf "%.1f", (n > 0 ? t / hz / n * 1e6 : 0) }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -n "$cores" ] && echo "servers on cores $cores, wrk on ${client_cores:-the same cores}"
url_of() { echo "http://127.0.0.1:$1$2"; }
duration="$warmup"
for path in /api/health /index.html; do
  side_by_side "$(url_of "$server_port" "$path")" "$server_pid" /dev/null \
    "$(url_of "$unchecked_port" "$path")" "$unchecked_pid" /dev/null
  side_by_side "$(url_of "$server_port" "$path")" "$server_pid" /dev/null \
    "$(url_of "$nginx_port" "$path")" "$nginx_worker" /dev/null
done
duration="${DURATION:-5s}"

printf '%-12s %-18s %-10s %12s %9s %12s %12s\n' path pair server 'requests/s' 'p99 ms' \
  'CPU us/req' 'queue us/req'
for path in /api/health /index.html; do
  # Per pair and server: requests/s and p99 of each round, and the sums of
  # requests, CPU ticks and queue ticks over the rounds.
  declare -A all=() p99s=() requests=() ticks=() queue=()
  vs_nginx="" vs_unchecked=""
  for key in tn:tovren tn:nginx cu:checked cu:unchecked; do
    all[$key]="" p99s[$key]="" requests[$key]=0 ticks[$key]=0 queue[$key]=0
  done
  record() {  # key file
    local rps p99 n t q
    read -r rps p99 n t q < "$2"
    all[$1]="${all[$1]} $rps" p99s[$1]="${p99s[$1]} $p99"
    requests[$1]=$((requests[$1] + n)) ticks[$1]=$((ticks[$1] + t)) queue[$1]=$((queue[$1] + q))
  }
  # One pair side by side: the servers of keys $1 and $2 on ports $3 and $5
  # (processes $4 and $6); the round's ratio of the first to the second is
  # added to the variable named $7.
  pair() {
    side_by_side "$(url_of "$3" "$path")" "$4" "$work/first.txt" \
      "$(url_of "$5" "$path")" "$6" "$work/second.txt"
    record "$1" "$work/first.txt"
    record "$2" "$work/second.txt"
    printf -v "$7" '%s %s' "${!7}" "$(ratio "$(cut -d' ' -f1 "$work/first.txt")" \
      "$(cut -d' ' -f1 "$work/second.txt")")"
  }
  against_nginx() {
    pair tn:tovren tn:nginx "$server_port" "$server_pid" "$nginx_port" "$nginx_worker" vs_nginx
  }
  against_unchecked() {
    pair cu:checked cu:unchecked "$server_port" "$server_pid" "$unchecked_port" "$unchecked_pid" \
      vs_unchecked
  }
  for round in $(seq 1 "$rounds"); do
    # Alternating order: neither pair always runs first.
    if [ $((round % 2)) -eq 1 ]; then
      against_nginx; against_unchecked
    else
      against_unchecked; against_nginx
    fi
  done
  for key in tn:tovren tn:nginx cu:checked cu:unchecked; do
    pair="tovren|nginx"
    [ "${key%%:*}" = cu ] && pair="checked|unchecked"
    qcpu="$(per_request "${queue[$key]}" "${requests[$key]}")"
    [ "$key" = tn:nginx ] && qcpu="-"
    printf '%-12s %-18s %-10s %12s %9s %12s %12s\n' "$path" "$pair" "${key#*:}" \
      "$(median 0 "${all[$key]}")" "$(median 2 "${p99s[$key]}")" \
      "$(per_request "${ticks[$key]}" "${requests[$key]}")" "$qcpu"
  done
  read -r m lo hi < <(stats 3 "$vs_nginx")
  printf '%-12s tovren/nginx requests/s %.3f, side by side, median of %d rounds (%.3f .. %.3f; rounds:%s)\n' \
    "$path" "$m" "$rounds" "$lo" "$hi" "$vs_nginx"
  awk -v a="$(per_request "${ticks[tn:tovren]}" "${requests[tn:tovren]}")" \
    -v b="$(per_request "${ticks[tn:nginx]}" "${requests[tn:nginx]}")" -v p="$path" 'BEGIN {
    printf "%-12s tovren/nginx CPU per request %.3f\n", p, (b > 0 ? a / b : 0) }'
  read -r m lo hi < <(stats 3 "$vs_unchecked")
  printf '%-12s checked/unchecked requests/s %.3f, side by side, median of %d rounds (%.3f .. %.3f; rounds:%s)\n' \
    "$path" "$m" "$rounds" "$lo" "$hi" "$vs_unchecked"
  awk -v a="$(per_request "${ticks[cu:checked]}" "${requests[cu:checked]}")" \
    -v b="$(per_request "${ticks[cu:unchecked]}" "${requests[cu:unchecked]}")" \
    -v c="$(per_request "${queue[cu:checked]}" "${requests[cu:checked]}")" \
    -v d="$(per_request "${queue[cu:unchecked]}" "${requests[cu:unchecked]}")" -v p="$path" 'BEGIN {
    printf "%-12s checked/unchecked CPU per request %.3f, of the queue %.3f\n", p,
      (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
  unset all p99s requests ticks queue
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
