# The password of the archive packed behind the quorvel executable: the decimal text of a random 63-bit
# number, drawn once when a build folder is first configured and kept in that folder (never in the source
# tree). The packing step and the program take it from here, so the two always match.
# Included by every folder that needs it; a second inclusion finds the file and draws nothing.

set(QUORVEL_ARCHIVE_PASSWORD_FILE "${CMAKE_BINARY_DIR}/archive_password")
set(QUORVEL_GENERATED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/generated")

if(EXISTS "${QUORVEL_ARCHIVE_PASSWORD_FILE}")
  file(STRINGS "${QUORVEL_ARCHIVE_PASSWORD_FILE}" _quorvel_archive_password LIMIT_COUNT 1)
endif()
if(NOT _quorvel_archive_password MATCHES "^[0-9]+$")
  file(READ /dev/urandom _quorvel_random LIMIT 8 HEX)
  string(LENGTH "${_quorvel_random}" _quorvel_random_length)
  if(NOT _quorvel_random_length EQUAL 16)
    message(FATAL_ERROR "cannot read 8 random bytes from /dev/urandom")
  endif()
  string(SUBSTRING "${_quorvel_random}" 0 1 _quorvel_top)
  string(SUBSTRING "${_quorvel_random}" 1 15 _quorvel_rest)
  math(EXPR _quorvel_top "0x${_quorvel_top} & 7" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" _quorvel_top "${_quorvel_top}")
  math(EXPR _quorvel_archive_password "0x${_quorvel_top}${_quorvel_rest}" OUTPUT_FORMAT DECIMAL)
  file(WRITE "${QUORVEL_ARCHIVE_PASSWORD_FILE}" "${_quorvel_archive_password}\n")
  file(CHMOD "${QUORVEL_ARCHIVE_PASSWORD_FILE}" PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

file(CONFIGURE OUTPUT "${QUORVEL_GENERATED_INCLUDE_DIR}/quorvel_build/archive_password.h" CONTENT
"#pragma once
// Generated when the build folder was configured; never committed. The number whose decimal text is the
// password of the archive packed behind this build's executable.
inline constexpr long long kBuildArchivePasswordValue = ${_quorvel_archive_password}LL;
")
file(CHMOD "${QUORVEL_GENERATED_INCLUDE_DIR}/quorvel_build/archive_password.h"
     PERMISSIONS OWNER_READ OWNER_WRITE)
