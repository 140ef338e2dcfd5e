#!/usr/bin/env bash
# Fails when a module includes a module above it. The order, lowest first:
#   support < platform < guards < BlockerCore, calendar, google-calendar,
#   packs, SkyCore, partners (side by side) < app
# Within app, a subsystem includes only the subsystems its library links
# (the DEPS of tovren_app_part in app/CMakeLists.txt, followed through).
# The test kit sits on support and is for test folders only.
# Usage: check-layers.sh [tree]   (default: the tree this script sits in)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A rank=([support]=0 [testkit]=1 [platform]=1 [guards]=2 [BlockerCore]=3 [calendar]=3
  [google-calendar]=3 [packs]=3 [SkyCore]=3 [partners]=3 [app]=4)

# Direct subsystem dependencies within app, from its build file.
declare -A appDeps=()
while read -r part deps; do
  appDeps[$part]="$deps"
done < <(sed -n 's/^tovren_app_part(\([A-Za-z0-9_-]*\)\(.*\))$/\1 \2/p' app/CMakeLists.txt |
  while read -r part rest; do
    printf '%s %s\n' "$part" "$(grep -o 'TovrenWeb_[A-Za-z0-9_-]*' <<<"$rest" | sed 's/^TovrenWeb_//' | tr '\n' ' ')"
  done)

# The subsystems `part` may include: itself and what it links, followed through.
reachable() {
  local -A seen=()
  local stack=("$1") next
  while ((${#stack[@]})); do
    next=${stack[-1]}
    unset 'stack[-1]'
    [[ -n ${seen[$next]:-} ]] && continue
    seen[$next]=1
    for dep in ${appDeps[$next]:-}; do stack+=("$dep"); done
  done
  echo "${!seen[@]}"
}
declare -A appAllowed=()
for part in "${!appDeps[@]}"; do appAllowed[$part]=" $(reachable "$part") "; done

sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.h' '*.hpp' '*.cpp' '*.cc'
  else
    find . -path ./build -prune -o -path './build-*' -prune -o \
      \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \) -type f -print |
      sed 's|^\./||'
  fi
}

failures=0
report() {
  echo "layering: $1" >&2
  failures=$((failures + 1))
}

while IFS= read -r file; do
  module=${file%%/*}
  [[ -n ${rank[$module]:-} ]] || continue
  part=""
  if [[ $module == app ]]; then
    rest=${file#app/}
    [[ $rest == */* ]] && part=${rest%%/*}
  fi
  inTests=0
  # A module's own test kit (packs/testkit) is test code too.
  [[ $file == */tests/* || $file == */testkit/* ]] && inTests=1
  while IFS=: read -r line target; do
    target=${target#*\"}
    target=${target%%\"*}
    [[ $target == */* ]] || continue
    other=${target%%/*}
    [[ -n ${rank[$other]:-} ]] || continue
    where="$file:$line: $module"
    if [[ $other == testkit ]]; then
      ((inTests)) || [[ $module == testkit ]] || report "$where includes $target (the test kit is for tests)"
      continue
    fi
    if [[ $other == "$module" ]]; then
      # Within app: only subsystems the part links (app-level files such as
      # main.cpp and the web-process extension are the wiring: anything).
      if [[ $module == app && -n $part && -n ${appAllowed[$part]:-} ]]; then
        otherPart=${target#app/}
        otherPart=${otherPart%%/*}
        [[ ${appAllowed[$part]} == *" $otherPart "* ]] ||
          report "$where/$part includes $target (app/$part does not link app/$otherPart)"
      fi
      continue
    fi
    if [[ $module == testkit ]]; then
      [[ $other == support ]] || report "$where includes $target (the test kit sits on support only)"
      continue
    fi
    ((rank[$other] < rank[$module])) || report "$where includes $target (a module may include only modules below it)"
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(sources)

if ((failures)); then
  echo "layering: $failures include(s) reach above their module" >&2
  exit 1
fi
