#!/usr/bin/env bash
# Fails when a file includes a folder its own folder may not use, when a
# library links one its floor does not allow, when a header includes the whole
# of nlohmann/json, or when the tables of ARCHITECTURE.md name a library the
# build does not make where they say.
#
# Who may use whom is what the build links, and only that. Each library a
# CMakeLists.txt makes with tovren_add_library (or exports with
# tovren_export_folder) is a unit: the folder its sources are in. A unit may
# include itself, the units its target_link_libraries name and what those
# link PUBLIC, followed through, as CMake hands include folders on. A unit's
# tests (its tests/ folder, and a test kit folder such as packs/testkit) may
# also include the test kits: testkit/ and testkit/desktop/, and the units
# its tovren_add_tests(... LIBS ...) names, followed through. Each include is
# first found as the compiler finds it: a quoted one beside the including
# file, then from the top of the tree; one in angle brackets from the top of
# the tree. One that names no file of the tree (a system or generated header)
# is not checked; the application's wiring (shell/main.cpp, the web-process
# extension) is the shell's.
#
# The links themselves keep to the floors of ARCHITECTURE.md: the foundation
# (support, then platform and settings, then guards) links only what is
# below it; any other library links the foundation, its own subsystem's parts
# (the first folder of its path), the server's lower half (server/http) and
# what its row in the table of links beyond names; the shell links anything;
# only the test kits link a test kit.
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
  includes() { git grep --untracked -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' -- \
    '*.h' '*.hpp' '*.cpp' '*.cc' ':!build/' ':!build-*/' || true; }
  sources() { git ls-files --cached --others --exclude-standard -- \
    '*.h' '*.hpp' '*.cpp' '*.cc' ':!build/' ':!build-*/'; }
else
  buildFiles() { find . -name CMakeLists.txt -not -path './build/*' -not -path './build-*/*' \
    -not -path './.git/*' | sed 's|^\./||'; }
  includes() { grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' \
    --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' \
    --exclude-dir=build --exclude-dir='build-*' --exclude-dir=.git . | sed 's|^\./||' || true; }
  sources() { find . \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) \
    -not -path './build/*' -not -path './build-*/*' -not -path './.git/*' | sed 's|^\./||'; }
fi
mapfile -t cmakeLists < <(buildFiles | sort)
table=/dev/null
[[ -f ARCHITECTURE.md ]] && table=ARCHITECTURE.md
[[ $mode == uses ]] && includes() { :; }

includes | awk -v table="$table" -v mode="$mode" -v sources=<(sources) '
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
function command(text, folder, file,   name, n, words, i, vis, start) {
  name = text; sub(/[ \t]*\(.*/, "", name); sub(/^[ \t]*/, "", name)
  sub(/^[^(]*\(/, "", text); sub(/\)[ \t]*$/, "", text)
  n = split(text, words, /[ \t]+/)
  start = 1; if (words[1] == "") start = 2
  if (name == "tovren_add_library") {
    for (i = start + 1; i <= n && words[i] != "DIRS"; i++) {}
    unit[words[start]] = joined(folder, i < n ? sharedDir(words, n, i + 1) : "")
  } else if (name == "tovren_add_tests") {
    for (i = start + 1; i <= n && words[i] != "LIBS"; i++) {}
    for (i++; i <= n && words[i] !~ /^[A-Z_]+$/; i++)
      if (words[i] ~ /^tovren_[A-Za-z0-9_]+$/) testLinks[words[start]] = testLinks[words[start]] " " words[i]
  } else if (name == "tovren_export_folder") {
    if (words[start + 1] !~ /\$/) unit[words[start]] = words[start + 1]
  } else if (name == "target_link_libraries") {
    vis = "PUBLIC"
    for (i = start + 1; i <= n; i++) {
      if (words[i] ~ /^(PUBLIC|PRIVATE|INTERFACE)$/) { vis = words[i]; continue }
      if (words[i] !~ /^tovren_[A-Za-z0-9_]+$/) continue
      links[words[start]] = links[words[start]] " " words[i] ":" vis
      linked[++nLinked] = file SUBSEP words[start] SUBSEP words[i]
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
  # What the tests of a unit link besides it, for those tests only ("<unit>/tests").
  for (t in testLinks) {
    if (!(t in unit)) continue
    n = split(testLinks[t], parts, " ")
    for (i = 1; i <= n; i++) {
      if (!(parts[i] in unit)) continue
      allowed[unit[t] "/tests", unit[parts[i]]] = 1
      handsOn(parts[i], unit[t] "/tests")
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
# The tables of modules and of links beyond the floors against the build:
# each row names a library the build makes, in the folder the build has it
# in. Who uses whom is not written there: --uses prints it.
function checkTable(   line, inTable, inBeyond, cells, target, folder, n, i, names) {
  while ((getline line < table) > 0) {
    if (line ~ /^## /) inTable = (line == "## Modules and who may use whom")
    if (line ~ /^\| *folder *\| *links beyond/) inBeyond = 1
    else if (line !~ /^\|/) inBeyond = 0
    if (!inTable || line !~ /^\| `/) continue
    split(line, cells, "|")
    if (inBeyond) {
      folder = cells[2]; gsub(/[ `]/, "", folder); sub(/\/$/, "", folder)
      if (!(folder in deps)) { print table ": links beyond for " folder "/, where the build makes no library" > "/dev/stderr"; bad++ }
      n = split(cells[3], names, "`")
      for (i = 2; i <= n; i += 2) { sub(/\/$/, "", names[i]); beyond[folder, names[i]] = 1 }
      continue
    }
    target = cells[3]; gsub(/[ `]/, "", target)
    folder = cells[2]; gsub(/[ `]/, "", folder); sub(/\/$/, "", folder)
    if (!(target in unit)) { print table ": a row for " target ", which the build does not make" > "/dev/stderr"; bad++; continue }
    if (folder != unit[target]) { print table ": " target " is said to be in " folder "/, the build has it in " unit[target] "/" > "/dev/stderr"; bad++ }
  }
  close(table)
}
function isTestKit(folder) { return folder ~ /(^|\/)testkit(\/|$)/ }
function subsystem(folder) { sub(/\/.*/, "", folder); return folder }
# Whether the library in folder from may link the one in folder to.
function mayLink(from, to) {
  if (isTestKit(to)) return isTestKit(from)
  if (from in floor) return (to in floor) && floor[to] < floor[from]
  if (from == "shell" || to in floor) return 1
  if (isTestKit(from)) return isTestKit(to) || subsystem(to) == subsystem(from)
  if (to == "shell") return 0
  return subsystem(to) == subsystem(from) || to == "server/http" || (from, to) in beyond
}
function checkLinks(   k, parts, from, to) {
  split("support:0 platform:1 settings:1 guards:2", parts, " ")
  for (k in parts) { split(parts[k], kv, ":"); floor[kv[1]] = kv[2] }
  for (k = 1; k <= nLinked; k++) {
    split(linked[k], parts, SUBSEP)
    if (!(parts[2] in unit) || !(parts[3] in unit)) continue
    from = unit[parts[2]]; to = unit[parts[3]]
    if (from == to || mayLink(from, to)) continue
    print "layering: " parts[1] ": " parts[2] " links " parts[3] " (" from " may not link " to ": " \
      (from in floor ? "the foundation links only what is below it" : \
       isTestKit(to) ? "a test kit is for tests" : \
       "another subsystem, which its row of links beyond does not name") ")" > "/dev/stderr"
    bad++
  }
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
        if (line !~ /^[ \t]*(tovren_add_library|tovren_add_tests|tovren_export_folder|target_link_libraries)[ \t]*\(/) continue
        text = ""
      }
      text = text " " line
      depth += gsub(/\(/, "(", line) - gsub(/\)/, ")", line)
      if (depth <= 0) { depth = 0; command(text, folder, file) }
    }
    close(file)
    ARGV[f] = ""
  }
  closeOver()
  if (mode == "uses") { printUses(); exit }
  if (table != "/dev/null") checkTable()
  checkLinks()
  while ((getline line < sources) > 0) source[line] = 1
  close(sources)
}
# A path without "." and ".." steps; empty when it leaves the tree.
function plain(path,   n, parts, i, k, kept, out) {
  if (path ~ /^\//) return ""
  n = split(path, parts, "/"); k = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] == "" || parts[i] == ".") continue
    if (parts[i] == "..") { if (k == 0) return ""; k--; continue }
    kept[++k] = parts[i]
  }
  out = ""
  for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") kept[i]
  return out
}
# The file of the tree an include names, found as the compiler finds it;
# empty for a header from elsewhere.
function resolved(file, text, quoted,   found) {
  if (quoted) {
    found = plain(joined(folderOf(file), text))
    if (found in source) return found
  }
  found = plain(text)
  return (found in source) ? found : ""
}
{
  colon1 = index($0, ":"); file = substr($0, 1, colon1 - 1)
  rest = substr($0, colon1 + 1); colon2 = index(rest, ":"); line = substr(rest, 1, colon2 - 1)
  text = substr(rest, colon2 + 1)
  quoted = (text ~ /include[ \t]*"/)
  if (quoted) { sub(/^[^"]*"/, "", text); sub(/".*$/, "", text) }
  else { sub(/^[^<]*</, "", text); sub(/>.*$/, "", text) }
  if (text == "nlohmann/json.hpp" && file ~ /\.(h|hpp)$/) {
    print "layering: " file ":" line ": a header includes nlohmann/json.hpp (headers name JSON values through nlohmann/json_fwd.hpp)" > "/dev/stderr"; bad++
    next
  }
  target = resolved(file, text, quoted)
  if (target == "") next
  if (target != text) text = text ", which is " target
  from = unitOf(file); if (from == "") next
  to = unitOf(target); if (to == "" || to == from) next
  where = file ":" line ": " from
  inTests = (file ~ /\/tests\// || file ~ /(^|\/)testkit\//)
  if (to ~ /(^|\/)testkit(\/desktop)?$/) {
    if (!inTests) { print "layering: " where " includes " text " (the test kit is for tests)" > "/dev/stderr"; bad++ }
    next
  }
  if (!((from, to) in allowed) && !(inTests && (from "/tests", to) in allowed)) {
    print "layering: " where " includes " text " (" from " does not link " to ")" > "/dev/stderr"; bad++
  }
}
END {
  if (mode == "uses") exit
  if (bad) { print "layering: " bad " problem(s): includes reaching outside what their folder links, links breaking the floors, or rows of the tables the build does not bear out" > "/dev/stderr"; exit 1 }
}' "${cmakeLists[@]}" -
