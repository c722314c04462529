# Runs at install time (cmake --install, cpack): puts the program into <prefix>/<QUORVEL_BIN_DIR>. The
# archive of its pages must stand behind the executable's last byte, and strip drops whatever follows the
# sections it knows, so the install starts from the bare executable, strips it when the install strips,
# and only then appends the archive. arcpack writes the result beside the target, reads the archive
# back from it and renames it over the target: a failed or interrupted install leaves the program that
# was there (a killed one may leave a hidden .quorvel.*.part beside it, as arcpack documents).
# Set by the install rule: QUORVEL_BARE_EXE, QUORVEL_WWW_ARC, QUORVEL_ARCPACK, QUORVEL_STRIP and
# QUORVEL_STRIP_SECTIONS (its options that drop the compiler's sections), QUORVEL_SCRATCH_DIR (a folder
# of the build for the stripped copy), QUORVEL_BIN_DIR.

set(_quorvel_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QUORVEL_BIN_DIR}")
set(_quorvel_target "${_quorvel_dir}/quorvel")
foreach(_quorvel_input IN ITEMS "${QUORVEL_BARE_EXE}" "${QUORVEL_WWW_ARC}")
  if(NOT EXISTS "${_quorvel_input}")
    message(FATAL_ERROR "cannot install quorvel: ${_quorvel_input} is missing; build the project first")
  endif()
endforeach()

message(STATUS "Installing: ${_quorvel_target}")
file(MAKE_DIRECTORY "${_quorvel_dir}")
set(_quorvel_stub "${QUORVEL_BARE_EXE}")
if(CMAKE_INSTALL_DO_STRIP)
  if(NOT QUORVEL_STRIP)
    message(FATAL_ERROR "cannot strip quorvel: the build found no strip (binutils)")
  endif()
  # Installs may run side by side (cpack and cmake --install from one build): each strips into a copy
  # of its own.
  string(RANDOM LENGTH 12 _quorvel_tag)
  set(_quorvel_stub "${QUORVEL_SCRATCH_DIR}/quorvel.stripped~${_quorvel_tag}")
  execute_process(COMMAND "${QUORVEL_STRIP}" ${QUORVEL_STRIP_SECTIONS} -o "${_quorvel_stub}" "${QUORVEL_BARE_EXE}"
                  RESULT_VARIABLE _quorvel_status ERROR_VARIABLE _quorvel_error)
  if(NOT _quorvel_status EQUAL 0)
    file(REMOVE "${_quorvel_stub}")
    message(FATAL_ERROR "cannot strip quorvel: ${_quorvel_error}")
  endif()
endif()
execute_process(COMMAND "${QUORVEL_ARCPACK}" append --quiet --force "${QUORVEL_WWW_ARC}" "${_quorvel_stub}"
                        "${_quorvel_target}"
                RESULT_VARIABLE _quorvel_status ERROR_VARIABLE _quorvel_error)
if(CMAKE_INSTALL_DO_STRIP)
  file(REMOVE "${_quorvel_stub}")
endif()
if(NOT _quorvel_status EQUAL 0)
  message(FATAL_ERROR "cannot install quorvel with its pages: ${_quorvel_error}")
endif()
# The installed program is for everyone to run, whatever umask the build ran under.
file(CHMOD "${_quorvel_target}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                            WORLD_READ WORLD_EXECUTE)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_quorvel_target}")
