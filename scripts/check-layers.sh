#!/usr/bin/env bash
# Fails when a file includes a folder its own folder may not use, or when the
# table of modules in ARCHITECTURE.md says otherwise than the build.
#
# Who may use whom is what the build links. Each library a CMakeLists.txt
# makes with tovren_add_library (or exports with tovren_export_folder) is a
# unit: the folder its sources are in. A unit may include itself, the units
# its target_link_libraries name and what those link PUBLIC, followed
# through, as CMake hands include folders on. A unit's tests (its tests/
# folder, and a test kit folder such as packs/testkit) may also include the
# test kits: testkit/ and testkit/desktop/. Includes of folders that are no
# unit (system headers, relative includes) are not checked; the
# application's wiring (shell/main.cpp, the web-process extension) is the
# shell's. Each row of the table names a unit's folder, its target and,
# under "uses", exactly the units its target links.
# Usage: check-layers.sh [tree]   (default: the tree this script sits in)
set -euo pipefail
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

includes | awk -v table="$table" '
function folderOf(file,   slash) {
  slash = match(file, /\/[^\/]*$/)
  return slash ? substr(file, 1, slash - 1) : ""
}
function joined(folder, sub_) {
  if (sub_ == "") return folder
  return folder == "" ? sub_ : folder "/" sub_
}
# The folders the sources of a tovren_add_library call are in, as one: the
# path its DIRS share ("core" of core/catalogue and core/stream; none when
# one of them is the folder itself).
function sharedDir(words, n, start,   i, k, parts, common, m, c, d) {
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
# Everything the target links, followed through whatever the visibility:
# what the table speaks of.
function linksOf(t, into,   n, i, parts, kv) {
  n = split(links[t], parts, " ")
  for (i = 1; i <= n; i++) {
    split(parts[i], kv, ":")
    if (!(kv[1] in unit) || (into, unit[kv[1]]) in linked) continue
    linked[into, unit[kv[1]]] = 1
    linksOf(kv[1], into)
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
    linksOf(t, u)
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
# The table of modules against the build: every unit has a row, its folder
# is where the unit is, and what its "uses" names, followed through the
# other rows, is what its target links, followed through.
function tableReach(u, from,   n, i, parts) {
  n = split(says[u], parts, " ")
  for (i = 1; i <= n; i++) {
    if ((from, parts[i]) in reach) continue
    reach[from, parts[i]] = 1
    tableReach(parts[i], from)
  }
}
function reachList(u, pairs,   v, out) {
  out = ""
  for (v in deps) if ((u, v) in pairs && v != u) out = out " " v
  for (v in says) if ((u, v) in pairs && v != u && !(v in deps)) out = out " " v
  return sorted(out)
}
function checkTable(   line, inTable, cells, target, folder, uses, named, t, u) {
  while ((getline line < table) > 0) {
    if (line ~ /^## /) inTable = (line == "## Modules and who may use whom")
    if (!inTable || line !~ /^\| `/) continue
    split(line, cells, "|")
    target = cells[3]; gsub(/[ `]/, "", target)
    folder = cells[2]; gsub(/[ `]/, "", folder); sub(/\/$/, "", folder)
    uses = ""; named = cells[5]
    while (match(named, /`[^`]*`/)) {
      uses = uses " " substr(named, RSTART + 1, RLENGTH - 2); named = substr(named, RSTART + RLENGTH)
    }
    listed[target] = 1
    if (!(target in unit)) { print table ": a row for " target ", which the build does not make" > "/dev/stderr"; bad++; continue }
    if (folder != unit[target]) { print table ": " target " is said to be in " folder "/, the build has it in " unit[target] "/" > "/dev/stderr"; bad++ }
    says[folder] = uses
  }
  close(table)
  for (t in unit) if (!(t in listed)) { print table ": no row for " t " (" unit[t] "/)" > "/dev/stderr"; bad++ }
  for (t in listed) {
    if (!(t in unit)) continue
    u = unit[t]; tableReach(u, u)
    if (reachList(u, reach) != reachList(u, linked)) {
      print table ": the row of " t " lets it use \"" reachList(u, reach) "\", the build \"" reachList(u, linked) "\"" > "/dev/stderr"; bad++
    }
  }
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
  if (bad) { print "layering: " bad " problem(s): includes reach outside what their folder links, or the table disagrees" > "/dev/stderr"; exit 1 }
}' "${cmakeLists[@]}" -
