# Tovren installed as Linux applications are: `cmake --install` puts the
# bundle under <prefix>/lib/tovren/, the command <prefix>/bin/tovren, the
# desktop entry, the icons and the AppStream metadata under <prefix>/share/;
# `cpack -G DEB` in the build folder makes the Debian package from the same
# rules. Included by shell/CMakeLists.txt once the bundle's targets exist.

set(_packaging_source ${PROJECT_SOURCE_DIR}/shell/packaging)
set(_packaging ${CMAKE_BINARY_DIR}/packaging)

# The day of this version's release, as seconds since 1970: the AppStream
# release, the package's changelog entry and the manual page write it out,
# and the package's files carry it where the source has no commit to take
# their time from (cmake/TovrenPackageTimes.cmake).
set(TOVREN_RELEASE_EPOCH 1797206400)
# string(TIMESTAMP) writes out the time SOURCE_DATE_EPOCH names.
set(_outer_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${TOVREN_RELEASE_EPOCH})
string(TIMESTAMP TOVREN_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TOVREN_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TOVREN_RELEASE_YEAR "%Y" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_outer_epoch}")

# ---- The licence and the project's fields: the one place the copyright
# file, the AppStream data, the package's control fields, its changelog and
# the manual page take them from. Set at configure time, for example
#   cmake --preset default -DTOVREN_LICENSE=GPL-3.0-or-later \
#     -DTOVREN_LICENSE_FILE=$PWD/COPYING -DTOVREN_MAINTAINER="Name <address>"
set(TOVREN_LICENSE LicenseRef-proprietary CACHE STRING
  "Tovren's licence as an SPDX expression (AppStream data, copyright file)")
set(TOVREN_LICENSE_FILE ${_packaging_source}/licence-proprietary.txt CACHE FILEPATH
  "The text of Tovren's licence, for the copyright file")
set(TOVREN_COPYRIGHT_HOLDER Quelvarion CACHE STRING
  "Who holds Tovren's copyright: the copyright file and the developer software centres show")
set(TOVREN_MAINTAINER "Quelvarion <packages@tovren.app>" CACHE STRING
  "The package's maintainer as \"Name <address>\"")
set(TOVREN_HOMEPAGE https://tovren.app/ CACHE STRING "Tovren's home page")
set(TOVREN_SCREENSHOT_URL https://tovren.app/screenshots/window.png CACHE STRING
  "Where the screenshot of the window that software centres show is published")
if(NOT TOVREN_LICENSE MATCHES "^[A-Za-z0-9.+() -]+$")
  message(FATAL_ERROR "TOVREN_LICENSE must be an SPDX licence expression")
endif()
if(NOT EXISTS ${TOVREN_LICENSE_FILE})
  message(FATAL_ERROR "TOVREN_LICENSE_FILE: ${TOVREN_LICENSE_FILE} does not exist")
endif()
if(NOT TOVREN_COPYRIGHT_HOLDER MATCHES "^[^<>&\n]+$")
  message(FATAL_ERROR "TOVREN_COPYRIGHT_HOLDER must be a name on one line, without <, > or &")
endif()
if(NOT TOVREN_MAINTAINER MATCHES "^[^<>&\n]+ <[^<>@ \n]+@[^<> \n]+>$")
  message(FATAL_ERROR "TOVREN_MAINTAINER must read \"Name <address>\"")
endif()
foreach(_address IN ITEMS TOVREN_HOMEPAGE TOVREN_SCREENSHOT_URL)
  if(NOT ${_address} MATCHES "^https://[^ <>&\"'\n]+$")
    message(FATAL_ERROR "${_address} must be an https address")
  endif()
endforeach()
# The licence's text as a paragraph of the copyright file: each line
# indented by one space, empty lines as one " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TOVREN_LICENSE_FILE})
file(READ ${TOVREN_LICENSE_FILE} TOVREN_LICENSE_TEXT)
string(STRIP "${TOVREN_LICENSE_TEXT}" TOVREN_LICENSE_TEXT)
string(REGEX REPLACE "\n([ \t]*\n)+" "\n.\n" TOVREN_LICENSE_TEXT "${TOVREN_LICENSE_TEXT}")
string(REPLACE "\n" "\n " TOVREN_LICENSE_TEXT " ${TOVREN_LICENSE_TEXT}")

set(CPACK_PACKAGE_NAME tovren)
set(CPACK_PACKAGE_VENDOR ${TOVREN_COPYRIGHT_HOLDER})
set(CPACK_PACKAGE_CONTACT ${TOVREN_MAINTAINER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "focus sessions, calendar and tasks")
# One line of the package's description each.
set(CPACK_PACKAGE_DESCRIPTION "Tovren is a focus-and-planning companion. It keeps tasks in a local
workspace, mirrors timeboxes and meetings into the desktop's calendars
(Evolution Data Server) and runs focus sessions that block distracting
apps and sites while they last.")

# ---- What the release this builds on decides: the changelog's
# distribution (the build machine's codename: bookworm, trixie) and the
# package's architecture. The libraries' versions come from dpkg-shlibdeps
# when the package is made.
cmake_host_system_information(RESULT _codename QUERY DISTRIB_VERSION_CODENAME)
if(NOT _codename)
  set(_codename unstable)
endif()
set(TOVREN_DEBIAN_DISTRIBUTION ${_codename} CACHE STRING
  "The distribution the package's changelog names (default: this machine's release)")
find_program(TOVREN_DPKG dpkg REQUIRED)
execute_process(COMMAND ${TOVREN_DPKG} --print-architecture
  OUTPUT_VARIABLE TOVREN_DEBIAN_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
# The package's version: Tovren's own and a Debian revision naming the
# release it is built for (0.1.0-1~deb12u1 on Debian 12, 0.1.0-1~deb13u1 on
# Debian 13). Each release's build is then a file of its own, so one archive
# holds both, and the newer release's compares greater, so that apt replaces
# a Debian 12 build, whose libraries Debian 13 lacks, once the system is
# Debian 13. A release without a number (testing, unstable) gets the plain
# revision, greater than both.
cmake_host_system_information(RESULT _release_number QUERY DISTRIB_VERSION_ID)
set(_revision 1)
if(_release_number MATCHES "^[0-9]+$")
  set(_revision "1~deb${_release_number}u1")
endif()
set(TOVREN_DEBIAN_REVISION ${_revision} CACHE STRING
  "The package's Debian revision (default: 1~deb<release>u1 of this machine's release)")
if(NOT TOVREN_DEBIAN_REVISION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "TOVREN_DEBIAN_REVISION must be a Debian revision (digits first, then "
    "letters, digits, '.', '+' or '~')")
endif()
set(TOVREN_DEBIAN_VERSION ${PROJECT_VERSION}-${TOVREN_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TOVREN_DEBIAN_REVISION})

# ---- Who wrote what the program holds besides Tovren's own code: the
# header-only libraries compiled into it. Their copyright lines come from
# the headers the compiler reads, so that the copyright file follows the
# versions of the release the package is built on.
#   _tovren_header_copyright(<out> <header> <prefix> <line regex> [<compiler flag>...])
# reads the lines matching <line regex> in the headers <header> includes
# whose paths begin with <prefix>. The regex's first group is
# "<years> <holder>"; a holder named on several lines is named once, with
# the span of their years.
function(_tovren_header_copyright out header prefix line)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 ${ARGN} -M -x c++ ${header}
    OUTPUT_VARIABLE _dependencies COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^ \t\r\n\\]+\\.[hi]pp" _headers "${_dependencies}")
  set(_holders)
  foreach(_header IN LISTS _headers)
    string(FIND "${_header}" "${prefix}" _at)
    if(NOT _at EQUAL 0)
      continue()
    endif()
    file(STRINGS ${_header} _lines REGEX "${line}" ENCODING UTF-8)
    foreach(_line IN LISTS _lines)
      if(NOT _line MATCHES "${line}" OR NOT CMAKE_MATCH_1 MATCHES "^([0-9]+)(-([0-9]+))? (.+)$")
        continue()
      endif()
      set(_from ${CMAKE_MATCH_1})
      set(_to ${CMAKE_MATCH_3})
      if(NOT _to)
        set(_to ${_from})
      endif()
      string(MD5 _key "${CMAKE_MATCH_4}")
      if(NOT DEFINED _holder_${_key})
        list(APPEND _holders ${_key})
        set(_holder_${_key} "${CMAKE_MATCH_4}")
        set(_from_${_key} ${_from})
        set(_to_${_key} ${_to})
      endif()
      if(_from LESS _from_${_key})
        set(_from_${_key} ${_from})
      endif()
      if(_to GREATER _to_${_key})
        set(_to_${_key} ${_to})
      endif()
    endforeach()
  endforeach()
  if(NOT _holders)
    message(FATAL_ERROR "${header} and what it includes name no copyright holder")
  endif()
  set(_text)
  foreach(_key IN LISTS _holders)
    set(_years ${_from_${_key}})
    if(_to_${_key} GREATER _from_${_key})
      string(APPEND _years "-${_to_${_key}}")
    endif()
    list(APPEND _text "${_years} ${_holder_${_key}}")
  endforeach()
  list(SORT _text)
  list(JOIN _text "\n " _text)
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()
get_target_property(_json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
list(GET _json_include 0 _json_include)
_tovren_header_copyright(TOVREN_JSON_COPYRIGHT ${_json_include}/nlohmann/json.hpp
  ${_json_include}/nlohmann/ "SPDX-FileCopyrightText: (.+)$" -I${_json_include})
_tovren_header_copyright(TOVREN_ASIO_COPYRIGHT ${ASIO_INCLUDE_DIR}/asio.hpp
  ${ASIO_INCLUDE_DIR}/asio "Copyright \\(c\\) (.+)$"
  -I${ASIO_INCLUDE_DIR} -DASIO_STANDALONE -DASIO_NO_DEPRECATED)
# They, and the Public Suffix List the bundle ships, are no part of
# Tovren's source: the copyright file names the Debian package each comes
# from on the build machine (the file's folder where no package holds it).
function(_tovren_origin out file)
  execute_process(COMMAND ${TOVREN_DPKG} -S ${file}
    OUTPUT_VARIABLE _owner RESULT_VARIABLE _status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_status EQUAL 0 AND _owner MATCHES "^([a-z0-9][a-z0-9.+-]+)(:[a-z0-9]+)?: ")
    set(${out} "Debian's ${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    get_filename_component(_folder ${file} DIRECTORY)
    set(${out} "the files in ${_folder}" PARENT_SCOPE)
  endif()
endfunction()
_tovren_origin(TOVREN_JSON_ORIGIN ${_json_include}/nlohmann/json.hpp)
_tovren_origin(TOVREN_ASIO_ORIGIN ${ASIO_INCLUDE_DIR}/asio.hpp)
get_target_property(_public_suffixes tovren_blocker_core TOVREN_PUBLIC_SUFFIX_ORIGIN)
_tovren_origin(TOVREN_PUBLIC_SUFFIX_ORIGIN ${_public_suffixes})

# ---- What the installation holds besides the bundle, made at build time.
find_program(TOVREN_RSVG_CONVERT rsvg-convert REQUIRED)  # librsvg2-bin
find_program(TOVREN_GZIP gzip REQUIRED)

add_executable(tovren_desktop_entry ${_packaging_source}/DesktopEntryFile.cpp)
target_link_libraries(tovren_desktop_entry PRIVATE tovren_platform)

# The desktop entry from the same code the running copy writes its own with,
# naming the command rather than a path inside the bundle.
set(_desktop_entry ${_packaging}/applications/${TOVREN_APP_ID}.desktop)
add_custom_command(OUTPUT ${_desktop_entry}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_packaging}/applications
  COMMAND tovren_desktop_entry tovren ${TOVREN_APP_ID} ${_desktop_entry}
  DEPENDS tovren_desktop_entry
  COMMENT "Writing the installed desktop entry")

set(TOVREN_ICON_SIZES 16 24 32 48 64 128 256 512)
set(_icons)
foreach(_size IN LISTS TOVREN_ICON_SIZES)
  set(_folder ${_packaging}/icons/hicolor/${_size}x${_size}/apps)
  add_custom_command(OUTPUT ${_folder}/${TOVREN_APP_ID}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_folder}
    COMMAND ${TOVREN_RSVG_CONVERT} --width ${_size} --height ${_size}
      --output ${_folder}/${TOVREN_APP_ID}.png ${_packaging_source}/icon.svg
    DEPENDS ${_packaging_source}/icon.svg
    COMMENT "Rendering the ${_size}px icon")
  list(APPEND _icons ${_folder}/${TOVREN_APP_ID}.png)
endforeach()

configure_file(${_packaging_source}/metainfo.xml.in
  ${_packaging}/metainfo/${TOVREN_APP_ID}.metainfo.xml @ONLY)
configure_file(${_packaging_source}/copyright.in ${_packaging}/doc/copyright @ONLY)
# The changelog and the manual page, compressed as Debian does (the
# greatest compression, no name or time stamp in the file). A version with
# a Debian revision is a non-native package's, whose changelog is
# changelog.Debian.
set(_compressed)
foreach(_file IN ITEMS doc/changelog.Debian man/tovren.1)
  get_filename_component(_name ${_file} NAME)
  string(REGEX REPLACE "[.]Debian$" "" _name ${_name})
  configure_file(${_packaging_source}/${_name}.in ${_packaging}/${_file} @ONLY)
  add_custom_command(OUTPUT ${_packaging}/${_file}.gz
    COMMAND ${TOVREN_GZIP} -9 -n -c ${_packaging}/${_file} > ${_packaging}/${_file}.gz
    DEPENDS ${_packaging}/${_file}
    COMMENT "Compressing ${_file}")
  list(APPEND _compressed ${_packaging}/${_file}.gz)
endforeach()

# The command: a relative link into the bundle, so the installed tree can be
# moved (the package installs it under /usr) and the executable still finds
# its bundle through /proc/self/exe.
file(MAKE_DIRECTORY ${_packaging}/bin)
if(NOT IS_SYMLINK ${_packaging}/bin/tovren)
  file(CREATE_LINK ../lib/tovren/Tovren.app/Contents/MacOS/Tovren ${_packaging}/bin/tovren SYMBOLIC)
endif()

add_custom_target(tovren_install_files DEPENDS ${_desktop_entry} ${_icons} ${_compressed})
# Built with the application, so an install or a package follows any build
# of it.
add_dependencies(Tovren tovren_install_files)

# ---- The install rules.
set(_contents lib/tovren/Tovren.app/Contents)
install(TARGETS Tovren RUNTIME DESTINATION ${_contents}/MacOS)
install(TARGETS tovren_page_messages LIBRARY DESTINATION ${_contents}/PlugIns/WebProcess)
install(FILES ${TOVREN_BUNDLE_CONTENTS}/Info.plist DESTINATION ${_contents})
install(DIRECTORY ${TOVREN_BUNDLE_CONTENTS}/Resources DESTINATION ${_contents})
install(FILES ${_packaging}/bin/tovren DESTINATION bin)
install(FILES ${_desktop_entry} DESTINATION share/applications)
install(DIRECTORY ${_packaging}/icons DESTINATION share)
install(FILES ${_packaging_source}/icon.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME ${TOVREN_APP_ID}.svg)
install(FILES ${_packaging}/metainfo/${TOVREN_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${_packaging}/doc/changelog.Debian.gz ${_packaging}/doc/copyright
  ${_packaging_source}/README.Debian DESTINATION share/doc/tovren)
install(FILES ${_packaging}/man/tovren.1.gz DESTINATION share/man/man1)

# ---- The Debian package: `cd build && cpack -G DEB`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOVREN_DEBIAN_ARCHITECTURE})
# tovren_<version>_<architecture>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A graphical application for any desktop, as Debian files personal
# organisers; a licence Debian cannot count as free (a LicenseRef-, such as
# today's) puts it in the non-free area.
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
if(TOVREN_LICENSE MATCHES "LicenseRef-")
  set(CPACK_DEBIAN_PACKAGE_SECTION non-free/x11)
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TOVREN_HOMEPAGE})
# Depends: the libraries it links, from dpkg-shlibdeps. What it runs
# without, each with what is off without it (Tovren says so in one line at
# start, see shell/MissingServices.cpp): the desktop's calendar store
# (calendar mirroring), the accessibility bus (reading browser tabs while
# blocking), a Secret Service (the Google account and the partner session;
# another one than GNOME's will do), GeoClue (the weather's own location) and
# gapplication (the desktop entry's "Stop Blocking" action).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "evolution-data-server, at-spi2-core, gnome-keyring, geoclue-2.0, libglib2.0-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The package takes what the build made: cpack installs without building
# the whole tree first (the application's own targets carry the rest).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON CACHE INTERNAL "cpack and install build nothing")
# Every time in the package is the commit's, or the release's day.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/TovrenPackageTimes.cmake)
set(CPACK_TOVREN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_TOVREN_RELEASE_EPOCH ${TOVREN_RELEASE_EPOCH})
include(CPack)

# The package's test (in the shell's GUI tests) makes the package from this
# build folder.
if(TARGET tovren_shell_gui_tests)
  target_compile_definitions(tovren_shell_gui_tests PRIVATE
    TOVREN_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TOVREN_TEST_CPACK="${CMAKE_CPACK_COMMAND}"
    TOVREN_TEST_APP_ID="${TOVREN_APP_ID}"
    TOVREN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOVREN_TEST_UPSTREAM_VERSION="${PROJECT_VERSION}"
    TOVREN_TEST_DEB_FILE="tovren_${TOVREN_DEBIAN_VERSION}_${TOVREN_DEBIAN_ARCHITECTURE}.deb"
    TOVREN_TEST_DEBIAN_DISTRIBUTION="${TOVREN_DEBIAN_DISTRIBUTION}")
endif()
