# Writes one compressed document of the package (cmake/QuorvelPackageDocs.cmake): with PROGRAM, its
# manual page from its --help and --version (help2man; NAME is the page's one-line description);
# without, the text file INPUT. OUTPUT is compressed with gzip -9n (no name, no time stamp), written
# beside its place first and renamed over it once whole.
set(_plain "${OUTPUT}.tmp")
if(PROGRAM)
  # The page's date is the program's, so that building again writes the same page.
  file(TIMESTAMP "${PROGRAM}" _date "%s" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_date}")
  execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${NAME}" --output=${_plain} "${PROGRAM}"
                  RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    file(REMOVE "${_plain}")
    message(FATAL_ERROR "help2man ${PROGRAM}: ${_error}")
  endif()
else()
  configure_file("${INPUT}" "${_plain}" COPYONLY)
endif()
execute_process(COMMAND "${GZIP}" -9nf "${_plain}" RESULT_VARIABLE _status ERROR_VARIABLE _error)
if(NOT _status EQUAL 0)
  file(REMOVE "${_plain}" "${_plain}.gz")
  message(FATAL_ERROR "gzip ${_plain}: ${_error}")
endif()
file(RENAME "${_plain}.gz" "${OUTPUT}")
