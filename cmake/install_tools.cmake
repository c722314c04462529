# Runs at install time (cmake --install, cpack): puts each command-line tool into
# <prefix>/<QUORVEL_BIN_DIR> whole, the one that was there or the new one, never one cut short by a full
# disk. Each is copied beside its target under the hidden name every writer of the project uses
# (".<name>.tmp-<16 hexadecimal digits>"), stripped there when the install strips, flushed to the disk,
# and renamed over the target; then the folder is flushed. A copy or a flush that fails ends the install
# with the old tool in place and nothing beside it; a strip that fails is said and the tool goes in as
# built.
# Set by the install rule: QUORVEL_TOOL_FILES (the built tools), QUORVEL_STRIP and QUORVEL_STRIP_SECTIONS,
# QUORVEL_BIN_DIR.

set(_quorvel_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUORVEL_BIN_DIR}")
file(MAKE_DIRECTORY "${_quorvel_dir}")

foreach(_quorvel_built IN LISTS QUORVEL_TOOL_FILES)
  get_filename_component(_quorvel_name "${_quorvel_built}" NAME)
  set(_quorvel_target "${_quorvel_dir}/${_quorvel_name}")
  string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef _quorvel_tag)
  set(_quorvel_beside "${_quorvel_dir}/.${_quorvel_name}.tmp-${_quorvel_tag}")
  message(STATUS "Installing: ${_quorvel_target}")
  file(COPY_FILE "${_quorvel_built}" "${_quorvel_beside}" RESULT _quorvel_result)
  if(NOT _quorvel_result EQUAL 0)
    file(REMOVE "${_quorvel_beside}")
    message(FATAL_ERROR "cannot install ${_quorvel_name}: ${_quorvel_result}")
  endif()
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "${QUORVEL_STRIP}" ${QUORVEL_STRIP_SECTIONS} "${_quorvel_beside}"
                    RESULT_VARIABLE _quorvel_status ERROR_VARIABLE _quorvel_error)
    if(NOT _quorvel_status EQUAL 0)
      message(WARNING "cannot strip ${_quorvel_name}: ${_quorvel_error}")
    endif()
  endif()
  # The installed tools are for everyone to run, whatever umask the build ran under.
  file(CHMOD "${_quorvel_beside}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                              WORLD_READ WORLD_EXECUTE)
  execute_process(COMMAND sync -- "${_quorvel_beside}" RESULT_VARIABLE _quorvel_status ERROR_VARIABLE _quorvel_error)
  if(NOT _quorvel_status EQUAL 0)
    file(REMOVE "${_quorvel_beside}")
    message(FATAL_ERROR "cannot install ${_quorvel_name}: ${_quorvel_error}")
  endif()
  file(RENAME "${_quorvel_beside}" "${_quorvel_target}" RESULT _quorvel_result)
  if(NOT _quorvel_result EQUAL 0)
    file(REMOVE "${_quorvel_beside}")
    message(FATAL_ERROR "cannot install ${_quorvel_name}: ${_quorvel_result}")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_quorvel_target}")
endforeach()
execute_process(COMMAND sync -- "${_quorvel_dir}" RESULT_VARIABLE _quorvel_status ERROR_VARIABLE _quorvel_error)
if(NOT _quorvel_status EQUAL 0)
  message(FATAL_ERROR "the tools were put in place in ${_quorvel_dir}, but the disk did not confirm it: "
                      "${_quorvel_error}")
endif()
