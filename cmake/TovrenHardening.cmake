# The flags Debian builds its packages with, but for the optimisation and
# debug level, which stay the build type's: fortified C library calls, the
# strong stack protector, read-only relocations bound at start-up,
# stack-clash and control-flow protection, and whatever else this release's
# dpkg-buildflags turns on with hardening=+all; and its map of the source
# folder to ".", so that the objects hold no path of the folder they were
# built in and two builds of one commit in different folders are the same
# bytes, build IDs included. Position-independent executables are the
# compilers' own default on Debian (dpkg-buildflags calls that feature
# built in), so nothing is added for them; the package's test checks the
# result with hardening-check.
#
# On by default for the optimised builds people run and package (Release,
# RelWithDebInfo, MinSizeRel), including the ci preset's light optimisation,
# whose tree the package's test packs in CI; off for Debug and sanitizer
# builds, where fortification has no optimisation to work with. -DTOVREN_HARDENING=ON
# or OFF decides it for a build tree.
set(_hardening_default OFF)
if(NOT TOVREN_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(_hardening_default ON)
endif()
option(TOVREN_HARDENING "Build with Debian's hardening flags" ${_hardening_default})
if(NOT TOVREN_HARDENING)
  return()
endif()
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(FATAL_ERROR "TOVREN_HARDENING needs an optimised build (Release, RelWithDebInfo or "
    "MinSizeRel): _FORTIFY_SOURCE has no effect without optimisation")
endif()

# The flags of the release this builds on, kept to the hardening ones and
# the path map: the optimisation and debug information dpkg-buildflags gives
# stay the build type's. It runs in the source folder, as it does in a
# Debian source package's, whose folder it maps to ".".
set(_hardening_flag "^(-D_FORTIFY_SOURCE=[0-9]+|-U_FORTIFY_SOURCE|-fstack-protector.*|-fstack-clash-protection|-fcf-protection.*|-mbranch-protection=.*|-Wformat|-Werror=format-security|-Wl,-z,.+|-f(file|debug)-prefix-map=.+)$")
find_program(TOVREN_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(TOVREN_DPKG_BUILDFLAGS)
if(TOVREN_DPKG_BUILDFLAGS)
  foreach(_kind IN ITEMS CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${TOVREN_DPKG_BUILDFLAGS} --get ${_kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed (${_status})")
    endif()
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    list(FILTER _flags INCLUDE REGEX "${_hardening_flag}")
    set(_hardening_${_kind} ${_flags})
  endforeach()
else()
  # Without dpkg-dev: Debian 12's set.
  set(_hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
  set(_hardening_CFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
  set(_hardening_CXXFLAGS ${_hardening_CFLAGS})
  set(_hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
endif()
if(NOT _hardening_CPPFLAGS MATCHES "_FORTIFY_SOURCE" OR NOT _hardening_LDFLAGS MATCHES "-z,now")
  message(FATAL_ERROR "dpkg-buildflags gave no fortification or immediate binding: "
    "${_hardening_CPPFLAGS} ${_hardening_LDFLAGS}")
endif()
# The map of the source folder, where dpkg-buildflags gives none: without
# dpkg-dev, or for a folder whose path holds characters dpkg leaves alone
# (a space). A build folder inside the source (every preset's) is mapped
# with it; one outside keeps its own path in the debug information.
if(NOT _hardening_CFLAGS MATCHES "-f(file|debug)-prefix-map=")
  list(APPEND _hardening_CFLAGS "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
endif()
if(NOT _hardening_CXXFLAGS MATCHES "-f(file|debug)-prefix-map=")
  list(APPEND _hardening_CXXFLAGS "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
endif()

# Stack-clash and control-flow protection (branch protection on arm64),
# which newer releases' dpkg-buildflags add and hardening-check looks for:
# taken from the compiler where this release's set lacks them.
include(CheckCXXCompilerFlag)
foreach(_flag IN ITEMS -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "TOVREN_HAS${_flag}" _has)
  if(NOT _hardening_CXXFLAGS MATCHES "${_flag}")
    check_cxx_compiler_flag(${_flag} ${_has})
    if(${_has})
      list(APPEND _hardening_CFLAGS ${_flag})
      list(APPEND _hardening_CXXFLAGS ${_flag})
    endif()
  endif()
endforeach()

# Some releases' compilers define _FORTIFY_SOURCE themselves: undefined
# first, so that the level asked for holds without a redefinition warning.
add_compile_options(-U_FORTIFY_SOURCE ${_hardening_CPPFLAGS}
  "$<$<COMPILE_LANGUAGE:C>:${_hardening_CFLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${_hardening_CXXFLAGS}>")
add_link_options(${_hardening_LDFLAGS})
string(JOIN " " _hardening_summary ${_hardening_CPPFLAGS} ${_hardening_CXXFLAGS} ${_hardening_LDFLAGS})
message(STATUS "Debian's build flags: ${_hardening_summary}")
