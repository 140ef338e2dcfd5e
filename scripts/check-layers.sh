#!/usr/bin/env bash
# Fails when a file includes a folder its own folder may not use. Each unit
# below is a folder that builds one library; it may include itself and the
# units it names, followed through. A unit's tests (its tests/ folder, and a
# test kit folder such as packs/testkit) may also include the test kits:
# testkit/, which sits on support only, and testkit/desktop/. Includes of
# folders that are no unit (system headers, relative includes) are not
# checked; the application's wiring (shell/main.cpp, the web-process
# extension) is the shell's.
# Usage: check-layers.sh [tree]   (default: the tree this script sits in)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# unit: the units it uses directly. Add a row with a new folder.
units='
support:
platform: support
guards: support platform
testkit: support
testkit/desktop: testkit platform
settings: support
workspace: support
health: support platform
agent: support platform
packs/core: support
packs/testkit: packs/core
packs/host: packs/core agent platform guards
blocker/core: support platform guards
blocker/desktop: blocker/core platform guards
blocker/host: blocker/desktop
weather/core: support platform guards
weather/desktop: weather/core settings
partners/core: support platform guards
partners/desktop: partners/core
server/http: guards agent
workspace/routes: workspace server/http
server: server/http workspace/routes guards packs/core workspace settings health agent
calendar/engine: support platform guards
calendar/desktop: calendar/engine settings
calendar/google: support platform guards
calendar/google-host: calendar/google server
shell: settings blocker/host server packs/host calendar/google-host weather/desktop partners/desktop calendar/desktop
'

# One pass over every include of the tree, then one awk program.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  includes() { git grep --untracked -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- \
    '*.h' '*.hpp' '*.cpp' '*.cc' ':!build/' ':!build-*/' || true; }
else
  includes() { grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
    --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
    --exclude-dir=build --exclude-dir='build-*' --exclude-dir=.git . | sed 's|^\./||' || true; }
fi

includes | awk -v units="$units" '
function unitOf(path,   u, best) {
  best = ""
  for (u in deps) if ((index(path, u "/") == 1) && length(u) > length(best)) best = u
  return best
}
function closeOver(u,   n, i, parts, stack, top, v) {
  # The units u may use: itself and what it names, followed through.
  delete seen
  stack[1] = u; top = 1
  while (top > 0) {
    v = stack[top--]
    if (v in seen) continue
    seen[v] = 1
    allowed[u, v] = 1
    n = split(deps[v], parts, " ")
    for (i = 1; i <= n; i++) stack[++top] = parts[i]
  }
}
BEGIN {
  n = split(units, rows, "\n")
  for (i = 1; i <= n; i++) {
    if (rows[i] == "") continue
    split(rows[i], kv, ":")
    deps[kv[1]] = kv[2]
  }
  for (u in deps) closeOver(u)
}
{
  colon1 = index($0, ":"); file = substr($0, 1, colon1 - 1)
  rest = substr($0, colon1 + 1); colon2 = index(rest, ":"); line = substr(rest, 1, colon2 - 1)
  text = substr(rest, colon2 + 1)
  sub(/^[^"]*"/, "", text); sub(/".*$/, "", text)
  if (index(text, "/") == 0) next
  from = unitOf(file); if (from == "") next
  to = unitOf(text); if (to == "" || to == from) next
  where = file ":" line ": " from
  inTests = (file ~ /\/tests\// || file ~ /(^|\/)testkit\//)
  if (to ~ /(^|\/)testkit(\/desktop)?$/) {
    if (!inTests) { print "layering: " where " includes " text " (the test kit is for tests)" > "/dev/stderr"; bad++ }
    next
  }
  if (!((from, to) in allowed)) {
    print "layering: " where " includes " text " (" from " does not use " to ")" > "/dev/stderr"; bad++
  }
}
END {
  if (bad) { print "layering: " bad " include(s) reach outside what their folder uses" > "/dev/stderr"; exit 1 }
}'
