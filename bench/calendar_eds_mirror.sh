#!/usr/bin/env bash
# Runs the EDS mirror benchmark on a private session bus in a temporary home,
# so the person's calendars are never touched: the first pass of 500
# timeboxes and an unchanged pass, and each as a multiple of one
# create_objects call of the same 500 events.
set -euo pipefail
build="${1:-build}"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{home,config,data,cache,runtime}
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" GSETTINGS_BACKEND=memory
unset DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- "$build/bench/Calendar_eds_mirror_bench"
