#!/usr/bin/env bash
# Load test of the loopback server against nginx (one worker) serving the same
# file on another loopback port: wrk with 64 connections and
# "Connection: close" on GET /api/health and GET /index.html, so every request
# is a new connection and pays the peer check.
#
# What the peer check costs: the same binary runs twice, once as it ships and
# once with --no-peer-check, and after a warm-up both are measured at the same
# time, each by its own wrk, in ROUNDS rounds, so that whatever else the
# machine does falls on both alike. Printed per path:
# the median requests/s of each, the median of the rounds' ratios
# checked/unchecked with the lowest and highest, and the server's CPU time per
# request (user and system, from /proc), which other load on the machine moves
# far less than requests/s: the whole process's, and that of the server's one
# serial queue (the thread named "local-server"). nginx is measured alone
# after them, for scale.
#
#   bench/server_load.sh [build folder]    (default: ./build)
# Environment: SERVER_PORT (default 61180), NGINX_PORT (61181) and
# UNCHECKED_PORT (61182), all above the usual ephemeral port range;
# DURATION (5s per run); ROUNDS (5); WARMUP (2s per server and path);
# THREADS (threads of each wrk, 2).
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
"$nginx_bin" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
"$serve" "$work/web" "$server_port" > "$work/serve.log" 2>&1 &
server_pid=$!
"$serve" "$work/web" "$unchecked_port" --no-peer-check > "$work/unchecked.log" 2>&1 &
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
  out="$(wrk -t"$threads" -c64 -d"$duration" --latency -H "Connection: close" "$1")"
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

# The median of the numbers on standard input, with $1 decimals.
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk -v d="$1" '{ v[NR] = $1 }
  END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.*f\n", d, m }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for path in /api/health /index.html; do
  duration="$warmup" measure "http://127.0.0.1:$server_port$path" "$server_pid" /dev/null &
  other=$!
  duration="$warmup" measure "http://127.0.0.1:$unchecked_port$path" "$unchecked_pid" /dev/null
  wait "$other"
  duration="$warmup" measure "http://127.0.0.1:$nginx_port$path" "$nginx_pid" /dev/null
done

printf '%-12s %-10s %12s %9s %12s %12s\n' path server 'requests/s' 'p99 ms' 'CPU us/req' \
  'queue us/req'
for path in /api/health /index.html; do
  s_all="" u_all="" ratios="" s_p99s="" u_p99s=""
  s_requests=0 s_ticks=0 s_queue=0 u_requests=0 u_ticks=0 u_queue=0
  for round in $(seq 1 "$rounds"); do
    measure "http://127.0.0.1:$server_port$path" "$server_pid" "$work/checked.txt" &
    other=$!
    measure "http://127.0.0.1:$unchecked_port$path" "$unchecked_pid" "$work/unchecked.txt"
    wait "$other"
    read -r s_rps s_p99 s_n s_t s_q < "$work/checked.txt"
    read -r u_rps u_p99 u_n u_t u_q < "$work/unchecked.txt"
    s_all="$s_all $s_rps" u_all="$u_all $u_rps"
    s_p99s="$s_p99s $s_p99" u_p99s="$u_p99s $u_p99"
    ratios="$ratios $(awk -v a="$s_rps" -v b="$u_rps" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 0) }')"
    s_requests=$((s_requests + s_n)) s_ticks=$((s_ticks + s_t)) s_queue=$((s_queue + s_q))
    u_requests=$((u_requests + u_n)) u_ticks=$((u_ticks + u_t)) u_queue=$((u_queue + u_q))
  done
  # nginx alone, with one wrk like each of them, for scale.
  measure "http://127.0.0.1:$nginx_port$path" "$nginx_pid" "$work/nginx.txt"
  read -r n_rps n_p99 _ _ _ < "$work/nginx.txt"
  s_rps="$(median 0 <<<"$s_all")" u_rps="$(median 0 <<<"$u_all")"
  per_request() { awk -v t="$1" -v n="$2" -v hz="$ticks_per_second" \
    'BEGIN { printf "%.1f", (n > 0 ? t / hz / n * 1e6 : 0) }'; }
  s_cpu="$(per_request "$s_ticks" "$s_requests")" u_cpu="$(per_request "$u_ticks" "$u_requests")"
  s_qcpu="$(per_request "$s_queue" "$s_requests")" u_qcpu="$(per_request "$u_queue" "$u_requests")"
  printf '%-12s %-10s %12s %9s %12s %12s\n' "$path" checked "$s_rps" "$(median 2 <<<"$s_p99s")" \
    "$s_cpu" "$s_qcpu"
  printf '%-12s %-10s %12s %9s %12s %12s\n' "$path" unchecked "$u_rps" "$(median 2 <<<"$u_p99s")" \
    "$u_cpu" "$u_qcpu"
  printf '%-12s %-10s %12s %9s\n' "$path" nginx "$n_rps" "$n_p99"
  awk -v r="$ratios" -v p="$path" 'BEGIN {
    k = split(r, v, " ");
    for (i = 1; i <= k; ++i) for (j = i + 1; j <= k; ++j) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    m = k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2;
    printf "%-12s checked/unchecked requests/s %.3f, median of the rounds (rounds %.3f .. %.3f)\n", p, m, v[1], v[k] }'
  awk -v a="$s_cpu" -v b="$u_cpu" -v c="$s_qcpu" -v d="$u_qcpu" -v p="$path" 'BEGIN {
    printf "%-12s checked/unchecked CPU per request %.3f, of the queue %.3f\n", p,
      (b > 0 ? a / b : 0), (d > 0 ? c / d : 0) }'
  awk -v a="$s_rps" -v b="$n_rps" -v p="$path" \
    'BEGIN { printf "%-12s tovren/nginx requests/s %.2f (nginx alone)\n", p, (b > 0 ? a / b : 0) }'
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
