#!/usr/bin/env bash
# The layering check on small trees: what it must refuse, and what it must let
# through. Run by CTest.
set -euo pipefail
check="$(cd "$(dirname "$0")/.." && pwd)/check-layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # put <file> <include>...
  mkdir -p "$tree/$(dirname "$1")"
  local file=$1
  shift
  : >"$tree/$file"
  for include in "$@"; do printf '#include "%s"\n' "$include" >>"$tree/$file"; done
}

mkdir -p "$tree/app"
cat >"$tree/app/CMakeLists.txt" <<'CMAKE'
tovren_app_part(workspace)
tovren_app_part(server DEPS LocalGuard TovrenWeb_workspace)
tovren_app_part(agentd)
tovren_app_part(shell DEPS TovrenWeb_server TovrenWeb_agentd tovren_platform)
CMAKE

# Allowed: downwards, within a module, along app DEPS (followed through),
# the test kit from tests, relative includes.
put support/A.cpp support/A.h
put platform/B.cpp support/A.h platform/B.h
put BlockerCore/C.cpp guards/G.h platform/B.h
put app/shell/S.cpp app/server/X.h app/workspace/W.h app/agentd/D.h BlockerCore/C.h
put app/main.cpp app/shell/S.h app/workspace/W.h
put calendar/tests/T.cpp testkit/TempFolder.h calendar/K.h
put testkit/TempFolder.cpp support/A.h
put app/shell/tests/gui/Page.cpp Helper.h
if ! errors=$(bash "$check" "$tree" 2>&1); then
  echo "a clean tree was refused:"
  echo "$errors"
  exit 1
fi

# Refused: upwards, sideways at one level, an app part it does not link,
# the test kit outside tests, the test kit reaching above support.
put support/Bad.cpp platform/B.h
put BlockerCore/Bad.cpp calendar/K.h
put app/workspace/Bad.cpp app/server/X.h
put app/agentd/Bad.h app/shell/S.h
put platform/Bad.cpp testkit/TempFolder.h
put testkit/Bad.cpp guards/G.h
if errors=$(bash "$check" "$tree" 2>&1); then
  echo "a tree with upward includes passed"
  exit 1
fi
status=0
for expected in "support/Bad.cpp:1: support includes platform/B.h" \
  "BlockerCore/Bad.cpp:1: BlockerCore includes calendar/K.h" \
  "app/workspace/Bad.cpp:1: app/workspace includes app/server/X.h" \
  "app/agentd/Bad.h:1: app/agentd includes app/shell/S.h" \
  "platform/Bad.cpp:1: platform includes testkit/TempFolder.h" \
  "testkit/Bad.cpp:1: testkit includes guards/G.h" \
  "6 include(s) reach above their module"; do
  if ! grep -qF "$expected" <<<"$errors"; then
    echo "missing: $expected"
    status=1
  fi
done
[[ $status == 0 ]] || echo "$errors"
exit $status
