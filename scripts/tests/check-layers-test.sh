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

# Allowed: downwards, within a unit, along the units a unit uses (followed
# through), the test kits from tests, relative includes.
put support/A.cpp support/A.h
put platform/B.cpp support/A.h platform/B.h
put blocker/core/C.cpp guards/G.h platform/B.h
put shell/S.cpp server/X.h workspace/W.h agent/D.h blocker/core/C.h
put shell/main.cpp shell/S.h workspace/W.h
put calendar/engine/tests/T.cpp testkit/TempFolder.h calendar/engine/K.h
put server/tests/P.cpp packs/testkit/Forge.h
put testkit/TempFolder.cpp support/A.h
put shell/tests/gui/Page.cpp Helper.h
put server/http/H.cpp guards/G.h agent/D.h
put workspace/routes/R.cpp server/http/Route.h workspace/W.h
put server/R.cpp workspace/routes/R.h server/http/H.h
if ! errors=$(bash "$check" "$tree" 2>&1); then
  echo "a clean tree was refused:"
  echo "$errors"
  exit 1
fi

# Refused: upwards, sideways at one level, a unit it does not use, the test
# kits outside tests, the test kit reaching above support, a unit inside
# another's folder reaching up into it, a subsystem's routes reaching past
# the server's lower half into the server.
put support/Bad.cpp platform/B.h
put blocker/core/Bad.cpp calendar/engine/K.h
put workspace/Bad.cpp server/X.h
put agent/Bad.h shell/S.h
put platform/Bad.cpp testkit/TempFolder.h
put packs/core/Bad.cpp packs/testkit/Forge.h
put testkit/Bad.cpp guards/G.h
put server/http/Bad.cpp server/StaticServer.h
put workspace/routes/Bad.cpp server/RouteServices.h
if errors=$(bash "$check" "$tree" 2>&1); then
  echo "a tree with upward includes passed"
  exit 1
fi
status=0
for expected in "support/Bad.cpp:1: support includes platform/B.h" \
  "blocker/core/Bad.cpp:1: blocker/core includes calendar/engine/K.h" \
  "workspace/Bad.cpp:1: workspace includes server/X.h" \
  "agent/Bad.h:1: agent includes shell/S.h" \
  "platform/Bad.cpp:1: platform includes testkit/TempFolder.h" \
  "packs/core/Bad.cpp:1: packs/core includes packs/testkit/Forge.h" \
  "testkit/Bad.cpp:1: testkit includes guards/G.h" \
  "server/http/Bad.cpp:1: server/http includes server/StaticServer.h" \
  "workspace/routes/Bad.cpp:1: workspace/routes includes server/RouteServices.h" \
  "9 include(s) reach outside what their folder uses"; do
  if ! grep -qF "$expected" <<<"$errors"; then
    echo "missing: $expected"
    status=1
  fi
done
[[ $status == 0 ]] || echo "$errors"
exit $status
