# Tovren installed as Linux applications are: `cmake --install` puts the
# bundle under <prefix>/lib/tovren/, the command <prefix>/bin/tovren, the
# desktop entry, the icons and the AppStream metadata under <prefix>/share/;
# `cpack -G DEB` in the build folder makes the Debian package from the same
# rules. Included by shell/CMakeLists.txt once the bundle's targets exist.

set(_packaging_source ${PROJECT_SOURCE_DIR}/shell/packaging)
set(_packaging ${CMAKE_BINARY_DIR}/packaging)

# The release this version is: the AppStream release and the package's
# changelog entry.
set(TOVREN_RELEASE_DATE 2026-12-14)
set(TOVREN_RELEASE_DATE_RFC2822 "Mon, 14 Dec 2026 00:00:00 +0000")

set(CPACK_PACKAGE_NAME tovren)
set(CPACK_PACKAGE_VENDOR Quelvarion)
set(CPACK_PACKAGE_CONTACT "Quelvarion <packages@tovren.app>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "focus sessions, calendar and tasks")
# One line of the package's description each.
set(CPACK_PACKAGE_DESCRIPTION "Tovren is a focus-and-planning companion. It keeps tasks in a local
workspace, mirrors timeboxes and meetings into the desktop's calendars
(Evolution Data Server) and runs focus sessions that block distracting
apps and sites while they last.")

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
configure_file(${_packaging_source}/changelog.in ${_packaging}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${_packaging}/doc/changelog.gz
  COMMAND ${TOVREN_GZIP} -9 -n -c ${_packaging}/doc/changelog > ${_packaging}/doc/changelog.gz
  DEPENDS ${_packaging}/doc/changelog
  COMMENT "Compressing the package's changelog")

# The command: a relative link into the bundle, so the installed tree can be
# moved (the package installs it under /usr) and the executable still finds
# its bundle through /proc/self/exe.
file(MAKE_DIRECTORY ${_packaging}/bin)
if(NOT IS_SYMLINK ${_packaging}/bin/tovren)
  file(CREATE_LINK ../lib/tovren/Tovren.app/Contents/MacOS/Tovren ${_packaging}/bin/tovren SYMBOLIC)
endif()

add_custom_target(tovren_install_files
  DEPENDS ${_desktop_entry} ${_icons} ${_packaging}/doc/changelog.gz)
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
install(FILES ${_packaging}/doc/changelog.gz ${_packaging_source}/copyright
  DESTINATION share/doc/tovren)

# ---- The Debian package: `cd build && cpack -G DEB`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tovren.app/)
# The libraries it links come from dpkg-shlibdeps; the rest is what it runs:
# the desktop's calendar store, the accessibility bus the blocker reads
# browsers over, and gapplication for the entry's "Stop Blocking" action. A
# Secret Service keeps the Google account and the partner session; another
# one than GNOME's will do.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "evolution-data-server, at-spi2-core, libglib2.0-bin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging_source}/postinst ${_packaging_source}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The package takes what the build made: cpack installs without building
# the whole tree first (the application's own targets carry the rest).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON CACHE INTERNAL "cpack and install build nothing")
include(CPack)

# The package's test (in the shell's GUI tests) makes the package from this
# build folder.
if(TARGET tovren_shell_gui_tests)
  target_compile_definitions(tovren_shell_gui_tests PRIVATE
    TOVREN_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TOVREN_TEST_CPACK="${CMAKE_CPACK_COMMAND}"
    TOVREN_TEST_APP_ID="${TOVREN_APP_ID}"
    TOVREN_TEST_VERSION="${PROJECT_VERSION}")
endif()
