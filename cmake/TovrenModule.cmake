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
set(TOVREN_DESKTOP_TEST_PROPERTIES)
set(TOVREN_DESKTOP_SLOTS desktops:1)
# Every slot: the test runs alone among the desktop tests.
set(TOVREN_WHOLE_DESKTOP desktops:3)
if(TOVREN_SANITIZE)
  set(TOVREN_DESKTOP_TEST_PROPERTIES ENVIRONMENT "ASAN_OPTIONS=fast_unwind_on_malloc=1")
  set(TOVREN_DESKTOP_SLOTS desktops:3)
endif()

# The slots hold for every ctest run of the build, with or without a preset.
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_CURRENT_LIST_DIR}/test-resources.json)

# One test executable per module: every *.cpp of the module's test folders
# (default: tests/), linked with GoogleTest's main and registered with CTest
# test by test. Test data lives in tests/data beside the sources. DESKTOP:
# each test starts a desktop of its own (display, buses, browsers) and takes
# one of the machine's desktop slots (cmake/test-resources.json).
# WHOLE_DESKTOP <gtest filter>: the desktop tests it matches take every slot
# (two browsers side by side on a busy machine each wait on the other).
# LSAN_SUPPRESSIONS: in a sanitizer build, the module's tests check for leaks
# against this file instead of cmake/lsan-suppressions.txt.
function(tovren_add_tests module)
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
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  tovren_export_folder(${module} ${_folder})
endfunction()
