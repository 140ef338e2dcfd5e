#!/usr/bin/env bash
# Load test of the loopback server against nginx (one worker) serving the same
# file on another loopback port: wrk with 64 connections and
# "Connection: close" on GET /api/health and GET /index.html. Prints
# requests/s and p99 latency of each and the ratio server/nginx, and the same
# binary once more without its peer check (--no-peer-check) with the ratio
# checked/unchecked: what asking the kernel for each peer's owner costs.
#
#   bench/server_load.sh [build folder]    (default: ./build)
# Environment: SERVER_PORT (default 61180), NGINX_PORT (61181) and
# UNCHECKED_PORT (61182), all above
# the usual ephemeral port range; DURATION (10s per run); THREADS (wrk
# threads, 4).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build}"
serve="$build/bench/tovren_serve"
server_port="${SERVER_PORT:-61180}"
nginx_port="${NGINX_PORT:-61181}"
unchecked_port="${UNCHECKED_PORT:-61182}"
duration="${DURATION:-10s}"
threads="${THREADS:-4}"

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

# "<requests/s> <p99 in ms>" from one wrk run.
measure() {
  local out
  out="$(wrk -t"$threads" -c64 -d"$duration" --latency -H "Connection: close" "$1")"
  echo "$out" > "$work/last-wrk.txt"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  local errors
  errors="$(awk '/Non-2xx|Socket errors/' <<<"$out")"
  [ -n "$errors" ] && echo "  (wrk: $errors)" >&2
  local ms
  ms="$(awk -v v="$p99" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.3f", n }')"
  echo "$rps $ms"
}

printf '%-14s %-8s %14s %10s\n' path server 'requests/s' 'p99 ms'
for path in /api/health /index.html; do
  read -r s_rps s_p99 < <(measure "http://127.0.0.1:$server_port$path")
  read -r n_rps n_p99 < <(measure "http://127.0.0.1:$nginx_port$path")
  read -r u_rps u_p99 < <(measure "http://127.0.0.1:$unchecked_port$path")
  printf '%-14s %-8s %14s %10s\n' "$path" tovren "$s_rps" "$s_p99"
  printf '%-14s %-8s %14s %10s\n' "$path" nginx "$n_rps" "$n_p99"
  printf '%-14s %-8s %14s %10s\n' "$path" unchecked "$u_rps" "$u_p99"
  awk -v a="$s_rps" -v b="$n_rps" -v p="$path" \
    'BEGIN { printf "%-14s ratio    %14.2f\n", p, (b > 0 ? a / b : 0) }'
  awk -v a="$s_rps" -v b="$u_rps" -v p="$path" \
    'BEGIN { printf "%-14s checked/unchecked %5.3f\n", p, (b > 0 ? a / b : 0) }'
done
