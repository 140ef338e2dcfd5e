#!/usr/bin/env bash
# The layering check on small trees with build files of their own: what it
# must refuse, and what it must let through. Run by CTest.
set -euo pipefail
check="$(cd "$(dirname "$0")/.." && pwd)/check-layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # put <file> <include>...: "<x>" in angle brackets, the others quoted
  mkdir -p "$tree/$(dirname "$1")"
  local file=$1 folder
  folder=$(dirname "$1")
  shift
  : >"$tree/$file"
  for include in "$@"; do
    if [[ $include == '<'* ]]; then
      printf '#include %s\n' "$include" >>"$tree/$file"
      include=${include:1:-1}
    else
      printf '#include "%s"\n' "$include" >>"$tree/$file"
    fi
    # The included file exists, where the compiler would find it: a path
    # that steps up is beside the including file, the others at the top.
    [[ $include == ../* ]] && include=$folder/$include
    [[ $include == */* && ! -e $tree/$include ]] || continue
    mkdir -p "$(dirname "$tree/$include")"
    : >"$tree/$include"
  done
}
build() {  # build <folder> <CMake text>: the folder's CMakeLists.txt
  mkdir -p "$tree/$1"
  printf '%s\n' "$2" >"$tree/$1/CMakeLists.txt"
}

says() {  # says <errors> <expected>...: each expected line is among the errors
  local errors=$1 expected status=0
  shift
  for expected in "$@"; do
    if ! grep -qF "$expected" <<<"$errors"; then
      echo "missing: $expected"
      status=1
    fi
  done
  [[ $status == 0 ]] || echo "$errors"
  return $status
}

# A tree shaped as the real one: libraries made by tovren_add_library (with
# DIRS or without), one exported by hand, links over several lines, a
# PRIVATE link, comments.
build . 'foreach(folder IN ITEMS support platform guards testkit workspace agent packs server blocker
    weather calendar shell)
  add_subdirectory(${folder})
endforeach()'
build support 'tovren_add_library(tovren_support)
target_link_libraries(tovren_support PUBLIC Threads::Threads)'
build platform 'tovren_add_library(tovren_platform)
target_link_libraries(tovren_platform PUBLIC tovren_support PkgConfig::GLIB)'
build guards 'tovren_add_library(tovren_guards)
# target_link_libraries(tovren_guards PUBLIC tovren_shell): a comment links nothing
target_link_libraries(tovren_guards PUBLIC tovren_platform
  tovren_support)'
build testkit 'tovren_add_library(tovren_testkit)
target_link_libraries(tovren_testkit PUBLIC tovren_support)
tovren_add_library(tovren_testkit_desktop DIRS desktop)
target_link_libraries(tovren_testkit_desktop PUBLIC tovren_testkit tovren_platform)'
build workspace 'tovren_add_library(tovren_workspace)
target_link_libraries(tovren_workspace PUBLIC tovren_support)
add_subdirectory(routes)'
build workspace/routes 'tovren_add_library(tovren_workspace_routes)
target_link_libraries(tovren_workspace_routes PUBLIC tovren_workspace tovren_server_http)'
build agent 'tovren_add_library(tovren_agent)
target_link_libraries(tovren_agent PUBLIC tovren_support tovren_platform)'
build packs 'tovren_add_library(tovren_packs_core DIRS core/catalogue core/stream)
target_link_libraries(tovren_packs_core PUBLIC tovren_support PRIVATE OpenSSL::Crypto)
tovren_add_library(tovren_packs_testkit DIRS testkit)
target_link_libraries(tovren_packs_testkit PUBLIC tovren_packs_core PRIVATE tovren_testkit)'
build server/http 'tovren_add_library(tovren_server_http)
target_link_libraries(tovren_server_http PUBLIC tovren_guards tovren_agent)'
build server 'add_subdirectory(http)
tovren_add_library(tovren_server)
target_link_libraries(tovren_server PUBLIC tovren_server_http tovren_workspace_routes)
tovren_add_tests(tovren_server LIBS tovren_packs_testkit
  tovren_blocker_core DESKTOP LABELS tovren_calendar_engine)'
build blocker/core 'tovren_add_library(tovren_blocker_core)
target_link_libraries(tovren_blocker_core PUBLIC tovren_guards PRIVATE tovren_agent)'
build blocker/desktop 'tovren_add_library(tovren_blocker_desktop)
target_link_libraries(tovren_blocker_desktop PUBLIC tovren_blocker_core)'
build weather 'add_subdirectory(core)
add_subdirectory(desktop)'
build weather/core 'tovren_add_library(tovren_weather_core)
target_link_libraries(tovren_weather_core PUBLIC tovren_support)'
build weather/desktop 'tovren_add_library(tovren_weather_desktop)
target_link_libraries(tovren_weather_desktop PUBLIC tovren_weather_core tovren_guards tovren_server_http)'
build calendar/engine 'tovren_add_library(tovren_calendar_engine)
target_link_libraries(tovren_calendar_engine PUBLIC tovren_support)'
build shell 'add_library(tovren_shell STATIC ${_shell_sources})
tovren_export_folder(tovren_shell shell)
target_link_libraries(tovren_shell PUBLIC tovren_server tovren_blocker_desktop)'

# ARCHITECTURE.md: the table of modules with these rows, and the links
# beyond the floors the tree above makes (and $moreBeyond).
moreBeyond=
table() {  # table <row>...
  {
    echo "## Modules and who may use whom"
    echo
    echo "| folder | target | holds |"
    echo "|---|---|---|"
    printf '%s\n' "$@"
    echo
    echo "| folder | links beyond | why |"
    echo "|---|---|---|"
    echo '| `server/http/` | `agent/` | the relay |'
    echo '| `blocker/core/` | `agent/` | its status |'
    echo '| `server/` | `workspace/routes/` | its rows |'
    [[ -z $moreBeyond ]] || echo "$moreBeyond"
    echo
    echo "## Next"
    echo "| \`shell/\` | \`tovren_nothing\` | rows of other sections are not read |"
  } >"$tree/ARCHITECTURE.md"
}
table

# Allowed: downwards, within a unit, along the links (followed through), a
# PRIVATE link by the unit itself, the test kits from tests, what a unit's
# tests link besides it from those tests, relative includes, folders that
# are no unit.
put support/A.cpp support/A.h
put platform/B.cpp support/A.h platform/B.h
put guards/PageBridgeHost.h platform/SystemChangeMonitor.h
put blocker/core/C.cpp guards/G.h platform/B.h agent/D.h
put shell/S.cpp server/X.h workspace/W.h agent/D.h blocker/core/C.h
put shell/main.cpp shell/S.h workspace/W.h
put packs/core/stream/P.cpp packs/core/catalogue/Q.h support/A.h
put packs/core/tests/T.cpp testkit/TempFolder.h packs/testkit/Forge.h
put packs/testkit/Forge.cpp testkit/TempFolder.h packs/core/catalogue/Q.h
put testkit/TempFolder.cpp support/A.h
put testkit/desktop/PrivateDesktop.cpp testkit/TempFolder.h platform/B.h
put shell/tests/gui/Page.cpp Helper.h
put server/http/H.cpp guards/G.h agent/D.h
put workspace/routes/R.cpp server/http/Route.h workspace/W.h
put server/R.cpp workspace/routes/R.h server/http/H.h
put server/tests/T.cpp blocker/core/C.h guards/G.h
put bench/Bench.cpp shell/S.h
put weather/desktop/W.cpp ../core/Sky.h "<weather/core/Sky.h>" "<gtk/gtk.h>" server/http/Route.h \
  Local.h "<nlohmann/json.hpp>"
put weather/desktop/W.h "<nlohmann/json_fwd.hpp>"
put calendar/engine/E.cpp ./E.h
if ! errors=$(bash "$check" "$tree" 2>&1); then
  echo "a clean tree was refused:"
  echo "$errors"
  exit 1
fi

# Who uses whom, as the links say it.
uses=$(bash "$check" --uses "$tree")
for expected in "blocker/core (tovren_blocker_core): agent guards" \
  "packs/core (tovren_packs_core): support" \
  "shell (tovren_shell): blocker/desktop server" \
  "testkit/desktop (tovren_testkit_desktop): platform testkit"; do
  if ! grep -qxF "$expected" <<<"$uses"; then
    echo "--uses is missing: $expected"
    echo "$uses"
    exit 1
  fi
done

# The table of modules: each row names a library the build makes, where the
# build has it; a library may have no row yet.
table '| `support/` | `tovren_support` | JSON |' '| `packs/core/` | `tovren_packs_core` | engine |' \
  '| `server/http/` | `tovren_server_http` | lower half |'
if ! errors=$(bash "$check" "$tree" 2>&1); then
  echo "a table that agrees with the build was refused:"
  echo "$errors"
  exit 1
fi
moreBeyond='| `health/` | `agent/` | its status |'
table '| `support/` | `tovren_support` | JSON |' '| `packs/` | `tovren_packs_core` | engine |' \
  '| `health/` | `tovren_health` | vendors |'
moreBeyond=
if errors=$(bash "$check" "$tree" 2>&1); then
  echo "a table that disagrees with the build passed"
  exit 1
fi
says "$errors" "tovren_packs_core is said to be in packs/, the build has it in packs/core/" \
  "a row for tovren_health, which the build does not make" \
  "links beyond for health/, where the build makes no library" "layering: 3 problem(s)" || exit 1
table

# Refused: upwards, sideways at one level, a unit it does not link, another's
# PRIVATE link, the test kits outside tests, the test kit reaching above
# support, a unit inside another's folder reaching up into it, a subsystem's
# routes reaching past the server's lower half into the server, a unit
# reaching what only its tests link (and nothing after the list of them).
put support/Bad.cpp platform/B.h
put blocker/core/Bad.cpp workspace/W.h
put workspace/Bad.cpp server/X.h
put agent/Bad.h shell/S.h
put blocker/desktop/Bad.cpp agent/D.h
put platform/Bad.cpp testkit/TempFolder.h
put packs/core/Bad.cpp packs/testkit/Forge.h
put testkit/Bad.cpp guards/G.h
put server/http/Bad.cpp server/StaticServer.h
put workspace/routes/Bad.cpp server/RouteTable.h
put weather/desktop/Bad.cpp ../../shell/LoadLimit.h
put agent/Bad.cpp "<shell/S.h>"
put packs/core/catalogue/Bad.cpp ../../../blocker/core/C.h
put blocker/desktop/Bad.h "<nlohmann/json.hpp>"
put server/Bad.cpp blocker/core/C.h
put server/tests/Bad.cpp calendar/engine/E.h
if errors=$(bash "$check" "$tree" 2>&1); then
  echo "a tree with upward includes passed"
  exit 1
fi
says "$errors" "support/Bad.cpp:1: support includes platform/B.h" \
  "blocker/core/Bad.cpp:1: blocker/core includes workspace/W.h" \
  "workspace/Bad.cpp:1: workspace includes server/X.h" \
  "agent/Bad.h:1: agent includes shell/S.h" \
  "blocker/desktop/Bad.cpp:1: blocker/desktop includes agent/D.h" \
  "platform/Bad.cpp:1: platform includes testkit/TempFolder.h" \
  "packs/core/Bad.cpp:1: packs/core includes packs/testkit/Forge.h" \
  "testkit/Bad.cpp:1: testkit includes guards/G.h" \
  "server/http/Bad.cpp:1: server/http includes server/StaticServer.h" \
  "workspace/routes/Bad.cpp:1: workspace/routes includes server/RouteTable.h" \
  "weather/desktop/Bad.cpp:1: weather/desktop includes ../../shell/LoadLimit.h, which is shell/LoadLimit.h" \
  "agent/Bad.cpp:1: agent includes shell/S.h" \
  "packs/core/catalogue/Bad.cpp:1: packs/core includes ../../../blocker/core/C.h, which is blocker/core/C.h" \
  "blocker/desktop/Bad.h:1: a header includes nlohmann/json.hpp" \
  "server/Bad.cpp:1: server includes blocker/core/C.h" \
  "server/tests/Bad.cpp:1: server includes calendar/engine/E.h" \
  "layering: 16 problem(s)" || exit 1
rm "$tree"/*/Bad.* "$tree"/*/*/Bad.* "$tree"/*/*/*/Bad.*
if ! errors=$(bash "$check" "$tree" 2>&1); then
  echo "the tree without its wrong includes was refused:"
  echo "$errors"
  exit 1
fi

# Refused links: the foundation linking above it (and an include that the
# link would let through), another subsystem's part without a row naming
# it, a part linking the shell, a test kit outside the tests.
build support 'tovren_add_library(tovren_support)
target_link_libraries(tovren_support PUBLIC tovren_platform)'
put support/Text.cpp platform/Bundle.h
build weather/core 'tovren_add_library(tovren_weather_core)
target_link_libraries(tovren_weather_core PUBLIC tovren_support tovren_calendar_engine)'
build agent 'tovren_add_library(tovren_agent)
target_link_libraries(tovren_agent PUBLIC tovren_support tovren_platform PRIVATE tovren_shell)'
build workspace 'tovren_add_library(tovren_workspace)
target_link_libraries(tovren_workspace PUBLIC tovren_support PRIVATE tovren_testkit)
add_subdirectory(routes)'
if errors=$(bash "$check" "$tree" 2>&1); then
  echo "a tree with links breaking the floors passed"
  exit 1
fi
says "$errors" \
  "support/CMakeLists.txt: tovren_support links tovren_platform (support may not link platform: the foundation links only what is below it)" \
  "weather/core/CMakeLists.txt: tovren_weather_core links tovren_calendar_engine (weather/core may not link calendar/engine" \
  "agent/CMakeLists.txt: tovren_agent links tovren_shell" \
  "workspace/CMakeLists.txt: tovren_workspace links tovren_testkit (workspace may not link testkit: a test kit is for tests)" \
  "layering: 4 problem(s)"
