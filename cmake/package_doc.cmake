# Writes one compressed document of the package (cmake/QuorvelPackageDocs.cmake): with PROGRAM, its
# manual page from its --help and --version (help2man; NAME is the page's one-line description) and the
# sections of INCLUDE (help2man's include file: ENVIRONMENT, FILES, SEE ALSO); without, the text file
# INPUT. OUTPUT is compressed with gzip -9n (no name, no time stamp), written beside its place first and
# renamed over it once whole.
set(_plain "${OUTPUT}.tmp")
if(PROGRAM)
  # The page's date is the program's, so that building again writes the same page.
  file(TIMESTAMP "${PROGRAM}" _date "%s" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_date}")
  # The --help's last paragraph, "Exit status: …", becomes the page's EXIT STATUS section, and help2man
  # reads the rest: it runs a stand-in of the same name that prints that rest for --help and hands every
  # other option to the program.
  execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE _help RESULT_VARIABLE _status ERROR_VARIABLE _error)
  string(FIND "${_help}" "\nExit status: " _at)
  if(NOT _status EQUAL 0 OR _at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} --help (${_status}) ends with no \"Exit status: \" paragraph: ${_error}")
  endif()
  string(SUBSTRING "${_help}" 0 ${_at} _rest)
  math(EXPR _at "${_at} + 14")
  string(SUBSTRING "${_help}" ${_at} -1 _exit)
  string(REPLACE "\\" "\\e" _exit "${_exit}")
  string(REPLACE "-" "\\-" _exit "${_exit}")
  get_filename_component(_name "${PROGRAM}" NAME)
  set(_stand_in "${_plain}.d")
  file(REMOVE_RECURSE "${_stand_in}")
  file(WRITE "${_stand_in}/help.txt" "${_rest}\n")
  file(WRITE "${_stand_in}/${_name}" "#!/bin/sh\n[ \"$1\" = --help ] && exec cat '${_stand_in}/help.txt'\nexec '${PROGRAM}' \"$@\"\n")
  file(CHMOD "${_stand_in}/${_name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(READ "${INCLUDE}" _sections)
  file(WRITE "${_stand_in}/include.h2m" "[EXIT STATUS]\n${_exit}${_sections}")
  execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${NAME}" "--include=${_stand_in}/include.h2m"
                          --output=${_plain} "${_stand_in}/${_name}"
                  RESULT_VARIABLE _status ERROR_VARIABLE _error)
  file(REMOVE_RECURSE "${_stand_in}")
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
