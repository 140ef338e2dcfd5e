# Tests on a desktop of their own draw windows with Mesa's software OpenGL,
# whose shader compiler allocates millions of times. Unwinding each of those
# through the libraries' unwind tables (the sanitize test preset's
# fast_unwind_on_malloc=0) took a window more than five minutes to show; in
# these tests the sanitizer follows the frame pointers, and the stacks in
# their reports stop at the first library built without them.
#
# A desktop test takes one of the desktop slots; in a sanitizer build it takes
# all three and runs alone among them: reading a browser's address over the
# accessibility bus must answer within the blocker's own one-second limits,
# which the sanitized host missed while other desktops were drawing.
#
# TOVREN_DESKTOP_SLOTS is what follows RESOURCE_GROUPS in a desktop test's
# properties: its slots, then a cost that has ctest start these long tests
# before the short ones. Without it a fresh build tree starts the tests in
# the order they are declared, the GUI tests last, and a run would end on a
# few desktops drawing while the other cores idle.
set(TOVREN_DESKTOP_TEST_PROPERTIES)
set(TOVREN_DESKTOP_SLOTS desktops:1 COST 100)
# A compositor of its own (GNOME Shell, KWin, sway) with a browser in it
# keeps two cores busy: such a test also takes a compositor slot, one per
# two cores (scripts/test.sh), so that a two-core machine runs them one at a
# time. Side by side there they starved each other past their waits. A
# slot of a kind of its own, not two desktop slots: a test asking for two
# of them waited while the one-slot tests took each slot that came free,
# and the compositors ran one after another at the end of the run. Their
# higher cost starts them first.
set(TOVREN_COMPOSITOR_SLOTS "desktops:1,compositors:1" COST 200)
# A test with real browsers runs alone: two browsers side by side on a busy
# machine each missed their waits, and scripts/test.sh may give fewer desktop
# slots than a test could ask for.
set(TOVREN_WHOLE_DESKTOP desktops:1 COST 100 RUN_SERIAL TRUE)
if(TOVREN_SANITIZE)
  set(TOVREN_DESKTOP_TEST_PROPERTIES ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=1")
  set(TOVREN_DESKTOP_SLOTS desktops:3 COST 100)
  set(TOVREN_COMPOSITOR_SLOTS "desktops:3,compositors:1" COST 200)
endif()

# Compile options of the test programs alone, after the build's own: the ci
# preset compiles them without optimisation, which takes about a quarter less
# time, while the code they test keeps the build's flags.
set(TOVREN_TEST_COMPILE_OPTIONS "" CACHE STRING "Compile options of the test programs alone")

# The headers nearly every test program includes, compiled once for all of
# them: each test program's sources read them from tovren_test_headers'
# precompiled copy instead of parsing them again, about a sixteenth of the
# build's time. A program whose options differ from that copy's (GCC then
# warns, -Winvalid-pch) reads the headers themselves, as without it.
if(TOVREN_BUILD_TESTS)
  add_library(tovren_test_headers OBJECT ${CMAKE_CURRENT_LIST_DIR}/PrecompiledHeaders.cpp)
  target_link_libraries(tovren_test_headers PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  # -pthread as GLib's users are compiled: the copy serves only programs
  # defining the same macros.
  target_compile_options(tovren_test_headers PRIVATE ${TOVREN_TEST_COMPILE_OPTIONS} -pthread)
  target_precompile_headers(tovren_test_headers PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream>
    <functional> <future> <list> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <thread> <vector>)
endif()

# The headers nearly every module library includes, compiled once for all
# of them as for the test programs (the ci preset: about a fourteenth of its
# build). Every library is then compiled with -pthread, as the copy is: the
# threads macro it defines is one the C library's headers read.
option(TOVREN_PRECOMPILED_LIBRARY_HEADERS "Module libraries read their common headers precompiled" OFF)
if(TOVREN_PRECOMPILED_LIBRARY_HEADERS)
  add_library(tovren_library_headers OBJECT ${CMAKE_CURRENT_LIST_DIR}/PrecompiledHeaders.cpp)
  target_link_libraries(tovren_library_headers PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(tovren_library_headers PRIVATE -pthread)
  target_precompile_headers(tovren_library_headers PRIVATE
    <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream>
    <functional> <future> <list> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <thread> <vector>)
endif()

# A module library's compile options: its common headers from their
# precompiled copy, where the build has one.
function(tovren_module_library target)
  if(TOVREN_PRECOMPILED_LIBRARY_HEADERS)
    target_compile_options(${target} PRIVATE -pthread -Winvalid-pch)
    target_precompile_headers(${target} REUSE_FROM tovren_library_headers)
  endif()
endfunction()

# A test program's compile options: the tests' own, and the common headers
# from their precompiled copy.
function(tovren_test_program target)
  target_compile_options(${target} PRIVATE ${TOVREN_TEST_COMPILE_OPTIONS} -pthread -Winvalid-pch)
  target_precompile_headers(${target} REUSE_FROM tovren_test_headers)
endfunction()

# The slots hold for every ctest run of the build, with or without a preset.
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_CURRENT_LIST_DIR}/test-resources.json)
# The ci test preset reads the build's own copy, which scripts/test.sh sizes
# to the machine; a build starts from the default, as does one whose copy
# is older than the compositor slots.
set(_slots_copy ${CMAKE_BINARY_DIR}/Testing/test-resources.json)
set(_slots_known "")
if(EXISTS ${_slots_copy})
  file(READ ${_slots_copy} _slots_known)
endif()
if(NOT _slots_known MATCHES "compositors")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/Testing)
  file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/test-resources.json
    ${CMAKE_BINARY_DIR}/Testing/test-resources.json)
endif()

# One test executable per module: every *.cpp of the module's test folders
# (default: tests/), linked with GoogleTest's main and registered with CTest
# test by test. Test data lives in tests/data beside the sources. DESKTOP:
# each test starts a desktop of its own (display, buses, browsers) and takes
# one of the machine's desktop slots (cmake/test-resources.json).
# WHOLE_DESKTOP <gtest filter>: the desktop tests it matches run alone
# (TOVREN_WHOLE_DESKTOP).
# LSAN_SUPPRESSIONS: in a sanitizer build, the module's tests check for leaks
# against this file instead of cmake/lsan-suppressions.txt.
# Nothing when the build leaves the tests out (TOVREN_BUILD_TESTS).
function(tovren_add_tests module)
  if(NOT TOVREN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "DESKTOP" "LABELS;LSAN_SUPPRESSIONS;WHOLE_DESKTOP" "LIBS;DIRS" ${ARGN})
  if(NOT T_DIRS)
    set(T_DIRS tests)
  endif()
  set(_sources)
  foreach(_dir IN LISTS T_DIRS)
    file(GLOB _found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.cpp")
    list(APPEND _sources ${_found})
  endforeach()
  if(NOT _sources)
    return()
  endif()
  set(_exe ${module}_tests)
  add_executable(${_exe} ${_sources})
  target_link_libraries(${_exe} PRIVATE ${module} ${T_LIBS} tovren_testkit GTest::gmock GTest::gtest_main)
  tovren_test_program(${_exe})
  # One label: gtest_discover_tests would split a list of labels into
  # separate (broken) properties. LABELS replaces the module's name.
  set(_label ${module})
  if(T_LABELS)
    set(_label ${T_LABELS})
  endif()
  set(_slots)
  if(T_DESKTOP)
    set(_slots RESOURCE_GROUPS ${TOVREN_DESKTOP_SLOTS} ${TOVREN_DESKTOP_TEST_PROPERTIES})
  endif()
  # One ENVIRONMENT entry of one variable: gtest_discover_tests would split a
  # list as it would the labels.
  set(_environment)
  if(TOVREN_SANITIZE AND T_LSAN_SUPPRESSIONS)
    if(T_DESKTOP)
      message(FATAL_ERROR "${module}: desktop tests take the common leak suppressions")
    endif()
    set(_environment ENVIRONMENT "LSAN_OPTIONS=suppressions=${T_LSAN_SUPPRESSIONS}")
  endif()
  if(T_DESKTOP AND T_WHOLE_DESKTOP)
    gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${T_WHOLE_DESKTOP}"
      PROPERTIES LABELS "${_label}" TIMEOUT 300 ${_slots} ${_environment})
    gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${T_WHOLE_DESKTOP}"
      PROPERTIES LABELS "${_label}" TIMEOUT 300 RESOURCE_GROUPS ${TOVREN_WHOLE_DESKTOP}
      ${TOVREN_DESKTOP_TEST_PROPERTIES} ${_environment})
    return()
  endif()
  gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_label}" TIMEOUT 300 ${_slots} ${_environment})
endfunction()

# tovren_export_folder(<target> <folder>): the target's users include its
# headers as "<folder>/..." and see nothing else of the tree. Each target gets
# an include root of its own in the build folder holding only a link to its
# source folder, so a module that does not link another cannot include it.
function(tovren_export_folder target folder)
  set(_root ${CMAKE_BINARY_DIR}/include-roots/${target})
  get_filename_component(_parent ${_root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  if(NOT IS_SYMLINK ${_root}/${folder})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${_root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${_root})
endfunction()

# A module library from every *.cpp directly in the given folders.
function(tovren_add_library module)
  cmake_parse_arguments(L "" "" "DIRS" ${ARGN})
  if(NOT L_DIRS)
    set(L_DIRS .)
  endif()
  set(_sources)
  foreach(_dir IN LISTS L_DIRS)
    file(GLOB _found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/*.cpp")
    list(APPEND _sources ${_found})
  endforeach()
  if(NOT _sources)
    return()  # a module without sources yet is left out of the build
  endif()
  add_library(${module} STATIC ${_sources})
  tovren_module_library(${module})
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  tovren_export_folder(${module} ${_folder})
endfunction()

# tovren_register(<target> [ROUTES <function>...] [PARTS <function>...]
#                 [BRIDGES <function>...]):
# the target hands the local server route rows and the parts they share, or
# the shell page bridges, through functions it defines in namespace tovren,
# each beside what its rows make or serve:
#   std::span<const RouteBlock> <function>();    (server/http/Route.h)
#   std::span<const RoutePartRow> <function>();  (server/http/RoutePart.h)
#   std::span<const PageBridgeRow> <function>(); (guards/PageBridgeRow.h)
# Nothing else names them: tovren_collect_registrations, once every folder is
# in, writes the list the server and the shell read, and links the targets
# into them. The order of the rows is their places, not this list's.
function(tovren_register target)
  cmake_parse_arguments(R "" "" "ROUTES;PARTS;BRIDGES" ${ARGN})
  if(R_UNPARSED_ARGUMENTS OR NOT (R_ROUTES OR R_PARTS OR R_BRIDGES))
    message(FATAL_ERROR "tovren_register(${target} [ROUTES <function>...] [PARTS <function>...] [BRIDGES <function>...])")
  endif()
  foreach(_function IN LISTS R_ROUTES)
    set_property(GLOBAL APPEND PROPERTY TOVREN_ROUTE_REGISTRATIONS "${target}=${_function}")
  endforeach()
  foreach(_function IN LISTS R_PARTS)
    set_property(GLOBAL APPEND PROPERTY TOVREN_ROUTE_PART_REGISTRATIONS "${target}=${_function}")
  endforeach()
  foreach(_function IN LISTS R_BRIDGES)
    set_property(GLOBAL APPEND PROPERTY TOVREN_BRIDGE_REGISTRATIONS "${target}=${_function}")
  endforeach()
endfunction()

# Sets <result> to TRUE when <target> links <wanted>, directly or through
# the libraries it links.
function(_tovren_links_to target wanted result)
  set(_pending ${target})
  set(_seen)
  set(${result} FALSE PARENT_SCOPE)
  while(_pending)
    list(POP_FRONT _pending _current)
    if(_current IN_LIST _seen OR NOT TARGET ${_current})
      continue()
    endif()
    list(APPEND _seen ${_current})
    get_target_property(_links ${_current} LINK_LIBRARIES)
    if(NOT _links)
      continue()
    endif()
    if(wanted IN_LIST _links)
      set(${result} TRUE PARENT_SCOPE)
      return()
    endif()
    list(APPEND _pending ${_links})
  endwhile()
endfunction()

# Writes <build>/registrations/<name>.cpp, whose function <list>() answers
# every registered function's rows in a vector, compiles it into <into> and
# links the registering targets there. A target that links <into> itself
# would make a cycle: its rows belong lower down.
function(_tovren_write_registrations property into name header type list)
  get_property(_entries GLOBAL PROPERTY ${property})
  set(_declarations "")
  set(_calls "")
  foreach(_entry IN LISTS _entries)
    string(REPLACE "=" ";" _pair "${_entry}")
    list(GET _pair 0 _target)
    list(GET _pair 1 _function)
    string(APPEND _declarations "std::span<const ${type}> ${_function}();\n")
    string(APPEND _calls "        ${_function}(),\n")
    if(NOT _target STREQUAL into)
      _tovren_links_to(${_target} ${into} _cycle)
      if(_cycle)
        message(FATAL_ERROR "${_target} links ${into} and registers with it: a cycle")
      endif()
      target_link_libraries(${into} PUBLIC ${_target})
    endif()
  endforeach()
  set(_file ${CMAKE_BINARY_DIR}/registrations/${name}.cpp)
  file(CONFIGURE OUTPUT ${_file} CONTENT "// Written by the build (tovren_register): every registered ${type} list.
#include <span>
#include <vector>

#include \"${header}\"

namespace tovren {

${_declarations}
std::vector<std::span<const ${type}>> ${list}() {
    return {
${_calls}    };
}

}  // namespace tovren
" @ONLY)
  target_sources(${into} PRIVATE ${_file})
endfunction()

# Called once, after every folder: the server's routes and their parts, and
# the shell's bridges.
function(tovren_collect_registrations)
  _tovren_write_registrations(TOVREN_ROUTE_REGISTRATIONS tovren_server RouteRegistrations
    server/http/Route.h RouteBlock registeredRoutes)
  _tovren_write_registrations(TOVREN_ROUTE_PART_REGISTRATIONS tovren_server RoutePartRegistrations
    server/http/RoutePart.h RoutePartRow registeredRouteParts)
  _tovren_write_registrations(TOVREN_BRIDGE_REGISTRATIONS tovren_shell PageBridgeRegistrations
    guards/PageBridgeRow.h PageBridgeRow registeredPageBridges)
endfunction()
