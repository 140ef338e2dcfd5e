#!/usr/bin/env bash
# Fails when a file includes a folder its own folder may not use, or when the
# table of modules in ARCHITECTURE.md names a library the build does not make
# where it says.
#
# Who may use whom is what the build links, and only that. Each library a
# CMakeLists.txt makes with tovren_add_library (or exports with
# tovren_export_folder) is a unit: the folder its sources are in. A unit may
# include itself, the units its target_link_libraries name and what those
# link PUBLIC, followed through, as CMake hands include folders on. A unit's
# tests (its tests/ folder, and a test kit folder such as packs/testkit) may
# also include the test kits: testkit/ and testkit/desktop/. Includes of
# folders that are no unit (system headers, relative includes) are not
# checked; the application's wiring (shell/main.cpp, the web-process
# extension) is the shell's.
# Usage: check-layers.sh [--uses] [tree]   (default: the tree this script
# sits in). --uses prints each unit and the units it links, and checks
# nothing.
set -euo pipefail
mode=check
if [[ ${1:-} == --uses ]]; then
  mode=uses
  shift
fi
cd "${1:-$(dirname "$0")/..}"

# The build files, then one pass over every include of the tree, through one
# awk program.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  buildFiles() { git ls-files --cached --others --exclude-standard -- \
    'CMakeLists.txt' '*/CMakeLists.txt' ':!build/' ':!build-*/'; }
  includes() { git grep --untracked -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' -- \
    '*.h' '*.hpp' '*.cpp' '*.cc' ':!build/' ':!build-*/' || true; }
else
  buildFiles() { find . -name CMakeLists.txt -not -path './build/*' -not -path './build-*/*' \
    -not -path './.git/*' | sed 's|^\./||'; }
  includes() { grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
    --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
    --exclude-dir=build --exclude-dir='build-*' --exclude-dir=.git . | sed 's|^\./||' || true; }
fi
mapfile -t cmakeLists < <(buildFiles | sort)
table=/dev/null
[[ -f ARCHITECTURE.md ]] && table=ARCHITECTURE.md
[[ $mode == uses ]] && includes() { :; }

includes | awk -v table="$table" -v mode="$mode" '
function folderOf(file,   slash) {
  slash = match(file, /\/[^\/]*$/)
  return slash ? substr(file, 1, slash - 1) : ""
}
function joined(folder, inner) {
  if (inner == "") return folder
  return folder == "" ? inner : folder "/" inner
}
# The folders the sources of a tovren_add_library call are in, as one: the
# path its DIRS share ("core" of core/catalogue and core/stream; none when
# one of them is the folder itself).
function sharedDir(words, n, start,   i, k, parts, common, m, c, dir) {
  common = ""; m = -1
  for (i = start; i <= n; i++) {
    if (words[i] == "." || words[i] == "./") return ""
    c = split(words[i], parts, "/")
    if (m < 0) { m = c; for (k = 1; k <= c; k++) dir[k] = parts[k]; continue }
    if (c < m) m = c
    for (k = 1; k <= m; k++) if (dir[k] != parts[k]) { m = k - 1; break }
  }
  for (k = 1; k <= m; k++) common = common (k > 1 ? "/" : "") dir[k]
  return common
}
function command(text, folder,   name, n, words, i, vis, start) {
  name = text; sub(/[ \t]*\(.*/, "", name); sub(/^[ \t]*/, "", name)
  sub(/^[^(]*\(/, "", text); sub(/\)[ \t]*$/, "", text)
  n = split(text, words, /[ \t]+/)
  start = 1; if (words[1] == "") start = 2
  if (name == "tovren_add_library") {
    for (i = start + 1; i <= n && words[i] != "DIRS"; i++) {}
    unit[words[start]] = joined(folder, i < n ? sharedDir(words, n, i + 1) : "")
  } else if (name == "tovren_export_folder") {
    if (words[start + 1] !~ /\$/) unit[words[start]] = words[start + 1]
  } else if (name == "target_link_libraries") {
    vis = "PUBLIC"
    for (i = start + 1; i <= n; i++) {
      if (words[i] ~ /^(PUBLIC|PRIVATE|INTERFACE)$/) { vis = words[i]; continue }
      if (words[i] ~ /^tovren_[A-Za-z0-9_]+$/) links[words[start]] = links[words[start]] " " words[i] ":" vis
    }
  }
}
# What the target hands on to whoever links it: its PUBLIC and INTERFACE
# links, followed through.
function handsOn(t, into,   n, i, parts, kv) {
  n = split(links[t], parts, " ")
  for (i = 1; i <= n; i++) {
    split(parts[i], kv, ":")
    if (kv[2] == "PRIVATE" || !(kv[1] in unit) || (into, unit[kv[1]]) in allowed) continue
    allowed[into, unit[kv[1]]] = 1
    handsOn(kv[1], into)
  }
}
function closeOver(   t, u, n, i, parts, kv) {
  for (t in unit) {
    u = unit[t]; deps[u] = 1
    allowed[u, u] = 1
    n = split(links[t], parts, " ")
    for (i = 1; i <= n; i++) {
      split(parts[i], kv, ":")
      if (!(kv[1] in unit)) continue
      allowed[u, unit[kv[1]]] = 1
      direct[t] = direct[t] " " unit[kv[1]]
      handsOn(kv[1], u)
    }
  }
}
function unitOf(path,   u, best) {
  best = ""
  for (u in deps) if ((index(path, u "/") == 1) && length(u) > length(best)) best = u
  return best
}
function sorted(list,   n, i, j, parts, t, out) {
  n = split(list, parts, " ")
  for (i = 2; i <= n; i++) for (j = i; j > 1 && parts[j - 1] > parts[j]; j--) {
    t = parts[j]; parts[j] = parts[j - 1]; parts[j - 1] = t
  }
  out = ""
  for (i = 1; i <= n; i++) if (i == 1 || parts[i] != parts[i - 1]) out = out (out == "" ? "" : " ") parts[i]
  return out
}
# The table of modules against the build: each row names a library the
# build makes, in the folder the build has it in. Who uses whom is not
# written there: --uses prints it.
function checkTable(   line, inTable, cells, target, folder) {
  while ((getline line < table) > 0) {
    if (line ~ /^## /) inTable = (line == "## Modules and who may use whom")
    if (!inTable || line !~ /^\| `/) continue
    split(line, cells, "|")
    target = cells[3]; gsub(/[ `]/, "", target)
    folder = cells[2]; gsub(/[ `]/, "", folder); sub(/\/$/, "", folder)
    if (!(target in unit)) { print table ": a row for " target ", which the build does not make" > "/dev/stderr"; bad++; continue }
    if (folder != unit[target]) { print table ": " target " is said to be in " folder "/, the build has it in " unit[target] "/" > "/dev/stderr"; bad++ }
  }
  close(table)
}
function printUses(   t, list, n, i, order) {
  list = ""
  for (t in unit) list = list " " unit[t]
  n = split(sorted(list), order, " ")
  for (i = 1; i <= n; i++) for (t in unit) if (unit[t] == order[i]) print order[i] " (" t "): " sorted(direct[t])
}
BEGIN {
  for (f = 1; f < ARGC && ARGV[f] != "-"; f++) {
    file = ARGV[f]; folder = folderOf(file); text = ""; depth = 0
    while ((getline line < file) > 0) {
      sub(/#.*/, "", line)
      if (depth == 0) {
        if (line !~ /^[ \t]*(tovren_add_library|tovren_export_folder|target_link_libraries)[ \t]*\(/) continue
        text = ""
      }
      text = text " " line
      depth += gsub(/\(/, "(", line) - gsub(/\)/, ")", line)
      if (depth <= 0) { depth = 0; command(text, folder) }
    }
    close(file)
    ARGV[f] = ""
  }
  closeOver()
  if (mode == "uses") { printUses(); exit }
  if (table != "/dev/null") checkTable()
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
    print "layering: " where " includes " text " (" from " does not link " to ")" > "/dev/stderr"; bad++
  }
}
END {
  if (mode == "uses") exit
  if (bad) { print "layering: " bad " problem(s): includes reaching outside what their folder links, or rows of the table the build does not bear out" > "/dev/stderr"; exit 1 }
}' "${cmakeLists[@]}" -
