# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE): every
# time the package holds is the time of the commit the build is made from,
# handed to cpack's DEB generator as SOURCE_DATE_EPOCH (the time it gives
# each file and each part of the package), so that two builds of one commit
# make the same bytes. A SOURCE_DATE_EPOCH already set wins; a source
# without its git history gives the day of the release.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(_time ${CPACK_TOVREN_RELEASE_EPOCH})
  find_program(_git git)
  if(_git)
    execute_process(COMMAND ${_git} -C ${CPACK_TOVREN_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE _commit RESULT_VARIABLE _status
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_status EQUAL 0 AND _commit MATCHES "^[0-9]+$")
      set(_time ${_commit})
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${_time})
endif()
