# Reading cmake/module_arrows.txt and the include lines of source files; used by the build (QuorvelOptions)
# and by the scripts run with -P (check_module_arrows, module_graph).

# quorvel_read_arrows(<file>) sets QUORVEL_ARROW_FOLDERS (every folder named, in file order) and, for
# each folder F, QUORVEL_ARROW_LIB_<F> (its library or "-") and QUORVEL_ARROW_USES_<F> (the folders it
# may include); for each library L, QUORVEL_ARROW_FOLDER_OF_<L>.
function(quorvel_read_arrows file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "No module arrows file: ${file}")
  endif()
  file(STRINGS "${file}" lines)
  set(folders "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    if(NOT line MATCHES "^([^ \t:]+)[ \t]+([^ \t:]+)[ \t]*:(.*)$")
      message(FATAL_ERROR "${file}: not a line of the form '<folder> <library or -> : <folders>': ${line}")
    endif()
    set(folder "${CMAKE_MATCH_1}")
    set(lib "${CMAKE_MATCH_2}")
    string(REGEX MATCHALL "[^ \t]+" uses "${CMAKE_MATCH_3}")
    list(APPEND folders "${folder}")
    set(QUORVEL_ARROW_LIB_${folder} "${lib}" PARENT_SCOPE)
    set(QUORVEL_ARROW_USES_${folder} "${uses}" PARENT_SCOPE)
    if(NOT lib STREQUAL "-")
      set(QUORVEL_ARROW_FOLDER_OF_${lib} "${folder}" PARENT_SCOPE)
    endif()
  endforeach()
  set(QUORVEL_ARROW_FOLDERS "${folders}" PARENT_SCOPE)
endfunction()

# quorvel_folder_of(<out> <path> <folders...>): the longest of the folders that holds <path> (a path
# relative to the source tree, "/" separated); empty when none does.
function(quorvel_folder_of out path)
  set(best "")
  string(LENGTH "${best}" bestLength)
  foreach(folder IN LISTS ARGN)
    string(LENGTH "${folder}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${folder}/" AND length GREATER bestLength)
      set(best "${folder}")
      set(bestLength ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# quorvel_includes_of(<out> <file>): the quoted include paths of a file that name a folder
# ("#include "a/b.h"" gives a/b.h; "#include "b.h"" gives nothing).
function(quorvel_includes_of out file)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/[^\"]*\"")
  set(paths "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" path "${line}")
    list(APPEND paths "${path}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# quorvel_include_line(<out> <file> <path>): the number of the first line of <file> that includes <path>.
function(quorvel_include_line out file path)
  file(READ "${file}" text)
  string(REPLACE "." "\\." pattern "${path}")
  string(REGEX MATCH "#[ \t]*include[ \t]*\"${pattern}\"" found "${text}")
  quorvel_line_of(line "${file}" "${found}")
  set(${out} ${line} PARENT_SCOPE)
endfunction()

# quorvel_line_of(<out> <file> <text>): the number of the line of <file> where <text> first stands.
function(quorvel_line_of out file line)
  file(READ "${file}" text)
  string(FIND "${text}" "${line}" position)
  string(SUBSTRING "${text}" 0 ${position} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines count)
  math(EXPR number "${count} + 1")
  set(${out} ${number} PARENT_SCOPE)
endfunction()

# quorvel_source_files(<out> <root> <folder>): the .h and .cpp files under <root>/<folder>, relative to <root>.
function(quorvel_source_files out root folder)
  file(GLOB_RECURSE files RELATIVE "${root}" "${root}/${folder}/*.h" "${root}/${folder}/*.cpp")
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# For the check scripts: quorvel_check_begin(<usage>) takes the tree SOURCE_DIR (absolute from then on;
# without it the usage is the error), reads its cmake/module_arrows.txt and sets the count `faults` to 0;
# quorvel_fault(<text>) prints one fault and counts it.
macro(quorvel_check_begin usage)
  if(NOT SOURCE_DIR)
    message(FATAL_ERROR "usage: ${usage}")
  endif()
  get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
  quorvel_read_arrows("${SOURCE_DIR}/cmake/module_arrows.txt")
  set(faults 0)
endmacro()

macro(quorvel_fault text)
  message("${text}")
  math(EXPR faults "${faults} + 1")
endmacro()
