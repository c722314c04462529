# Fails when a source file is not formatted as the tree's .clang-format says:
#   cmake -DSOURCE_DIR=<tree> -DCLANG_FORMAT=<clang-format> -P cmake/check_format.cmake
# The files are the .h and .cpp files git tracks in the tree; in a tree that is no git checkout, every
# such file outside build folders and hidden folders. Each file that would change is named with its first
# line that would, and `clang-format -i <file>` (the same version) mends it.
# The style leaves comments as written (ReflowComments: false), so clang-format alone never sees a
# comment that runs past the column limit; a second pass with reflowing on names those lines, which are
# wrapped by hand.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -DCLANG_FORMAT=<clang-format> -P check_format.cmake")
endif()
if(NOT CLANG_FORMAT OR NOT EXISTS "${CLANG_FORMAT}")
  message(FATAL_ERROR "clang-format is missing (the Debian package clang-format); the format check cannot run")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
if(NOT EXISTS "${SOURCE_DIR}/.clang-format")
  message(FATAL_ERROR "${SOURCE_DIR}/.clang-format is missing")
endif()

set(files "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -c core.quotePath=off -C "${SOURCE_DIR}" ls-files -- "*.h" "*.cpp"
                  OUTPUT_VARIABLE listed ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ls-files failed in ${SOURCE_DIR}:\n${err}")
  endif()
  string(REPLACE "\n" ";" files "${listed}")
  list(FILTER files EXCLUDE REGEX "^$")
else()
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
  list(FILTER files EXCLUDE REGEX "^(build[^/]*|\\.[^/]*)/")
endif()
list(SORT files)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no .h or .cpp file found in ${SOURCE_DIR}")
endif()

# Runs clang-format with `style` over every file in batches (a few hundred names per run keep each
# command line short) and adds each file it would change, with its first such line and `what`, to the
# report; a file already named is not named again.
set(unformatted "")
set(report "")
function(check_files style what)
  foreach(first RANGE 0 ${count} 200)
    list(SUBLIST files ${first} 200 batch)
    if(batch STREQUAL "")
      continue()
    endif()
    execute_process(COMMAND "${CLANG_FORMAT}" "--style=${style}" --dry-run -Werror ${batch}
                    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
    string(REGEX MATCHALL "[^\n]*: error: code should be clang-formatted[^\n]*" lines "${err}")
    foreach(line IN LISTS lines)
      if(line MATCHES "^(.*):([0-9]+):[0-9]+: error:")
        set(file "${CMAKE_MATCH_1}")
        if(NOT file IN_LIST unformatted)
          list(APPEND unformatted "${file}")
          list(APPEND report "${file}:${CMAKE_MATCH_2}: ${what}")
        endif()
      endif()
    endforeach()
    if(NOT rc EQUAL 0 AND lines STREQUAL "")
      if(DEFINED reflowing)
        file(REMOVE "${reflowing}")
      endif()
      message(FATAL_ERROR "${CLANG_FORMAT} failed (${rc}):\n${err}")
    endif()
  endforeach()
  set(unformatted "${unformatted}" PARENT_SCOPE)
  set(report "${report}" PARENT_SCOPE)
endfunction()

check_files(file "not formatted as .clang-format says")

# The same style with comments reflowed, written beside the temporary files of this run.
file(READ "${SOURCE_DIR}/.clang-format" style)
string(REGEX REPLACE "(^|\n)ReflowComments:[^\n]*" "" style "${style}")
string(APPEND style "\nReflowComments: true\n")
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp "/tmp")
endif()
string(RANDOM LENGTH 12 tag)
set(reflowing "${tmp}/check-format-${tag}.clang-format")
file(WRITE "${reflowing}" "${style}")
check_files("file:${reflowing}" "a comment runs past the column limit (wrap it by hand)")
file(REMOVE "${reflowing}")

if(unformatted)
  list(LENGTH unformatted bad)
  string(REPLACE ";" "\n" text "${report}")
  message("${text}")
  message(FATAL_ERROR "${bad} of ${count} files are not formatted; run ${CLANG_FORMAT} -i on them (and wrap the comments named by hand)")
endif()
message("Formatted as .clang-format says: ${count} files")
