option(QUORVEL_WERROR "Treat compiler warnings as errors" OFF)
option(QUORVEL_BUILD_TESTS "Build the test programs" ON)
option(QUORVEL_BUILD_BENCH "Build the benchmark programs" ON)
set(QUORVEL_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (with undefined) or 'thread'")
set_property(CACHE QUORVEL_SANITIZE PROPERTY STRINGS "" address thread)

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
                    -Wcast-align -Wunused -Woverloaded-virtual
                    -Wimplicit-fallthrough -Wformat=2)
if(QUORVEL_WERROR)
  add_compile_options(-Werror)
endif()
# GCC warns when a type with linkage has a member or base from an anonymous namespace unless both are in
# the file it compiles as the main one: a header's smell, but in a unity build every source is read as an
# included file, and so every test fixture class in an anonymous namespace would be reported.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()

# Hardened as Debian builds its packages: the stack protector, position-independent executables, and
# relocations bound at start-up and then read-only. _FORTIFY_SOURCE needs optimisation and stands aside
# for the sanitizers, whose own versions of the checked functions it would hide.
add_compile_options(-fstack-protector-strong)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
add_link_options(-Wl,-z,relro,-z,now)
if(QUORVEL_SANITIZE STREQUAL "" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

if(QUORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The sanitizers' checks make GCC's flow analysis see uninitialised members inside the standard
  # library (std::function in <regex>) once it optimises; the plain builds keep the warning.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
  # Every program of this build keeps each library it loads, so that a leak of a library that would
  # have been unloaded before the leak check still names it (see tests/support/keep_libraries_loaded.cpp).
  add_library(quorvel_keep_libraries_loaded OBJECT ${PROJECT_SOURCE_DIR}/tests/support/keep_libraries_loaded.cpp)
  # And each maps in the writable pages of its libraries at once before that check reads them all
  # (tests/support/map_globals_before_leak_check.cpp).
  add_library(quorvel_map_globals_before_leak_check OBJECT
              ${PROJECT_SOURCE_DIR}/tests/support/map_globals_before_leak_check.cpp)
  link_libraries(quorvel_keep_libraries_loaded quorvel_map_globals_before_leak_check)
  add_link_options(-Wl,--export-dynamic-symbol=dlclose)
elseif(QUORVEL_SANITIZE STREQUAL "thread")
  # UBSan beside it: the programs this build runs run under no other sanitizer (tests/CMakeLists.txt).
  # Its check of a dynamic type (vptr) probes memory through a pipe it shares between threads, which
  # ThreadSanitizer reports as a race of its own; the AddressSanitizer build keeps that check.
  add_compile_options(-fsanitize=thread,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=thread,undefined -fno-sanitize=vptr)
  # Every program of this build starts its children in memory of their own, so that a child does not
  # run on the sanitizer's state of the thread that started it (tests/support/children_in_their_own_memory.cpp).
  add_library(quorvel_children_in_their_own_memory OBJECT
              ${PROJECT_SOURCE_DIR}/tests/support/children_in_their_own_memory.cpp)
  link_libraries(quorvel_children_in_their_own_memory)
  add_link_options(-Wl,--export-dynamic-symbol=clone)
elseif(NOT QUORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVEL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Includes are rooted at the repository: #include "platform/program_log.h".
include_directories(${PROJECT_SOURCE_DIR})

# The module arrows are written once, in cmake/module_arrows.txt; the build links by them and the
# module_arrows test checks the includes against them.
include(${CMAKE_CURRENT_LIST_DIR}/ModuleArrows.cmake)
quorvel_read_arrows(${PROJECT_SOURCE_DIR}/cmake/module_arrows.txt)

# quorvel_keep_x11_sources_apart(<source> ...): the X11 headers define plain words as macros (None,
# Bool, Status, Unsorted, ...) that break every Qt header read after them in the same compiler run, so
# a source that includes one is compiled on its own, outside the batches of the unity build.
function(quorvel_keep_x11_sources_apart)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(path MATCHES "\\.cpp$" AND EXISTS "${path}")
      file(STRINGS "${path}" x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
      if(x11)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# quorvel_module(<name> SOURCES ... [DEPENDS ...]) defines the static library of one module folder. It
# links the libraries of the modules its line in cmake/module_arrows.txt names; DEPENDS holds the rest
# (Qt, OpenSSL, ...), never one of our modules.
function(quorvel_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(folder "${QUORVEL_ARROW_FOLDER_OF_${name}}")
  if(folder STREQUAL "")
    message(FATAL_ERROR "quorvel_module(${name}): no line names it in cmake/module_arrows.txt")
  endif()
  set(modules "")
  foreach(used IN LISTS QUORVEL_ARROW_USES_${folder})
    if(NOT QUORVEL_ARROW_LIB_${used} STREQUAL "-")
      list(APPEND modules ${QUORVEL_ARROW_LIB_${used}})
    endif()
  endforeach()
  foreach(dep IN LISTS ARG_DEPENDS)
    if(DEFINED QUORVEL_ARROW_FOLDER_OF_${dep})
      message(FATAL_ERROR "quorvel_module(${name}): ${dep} is a module; write the arrow in cmake/module_arrows.txt")
    endif()
  endforeach()
  add_library(${name} STATIC ${ARG_SOURCES})
  quorvel_keep_x11_sources_apart(${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${modules} ${ARG_DEPENDS})
endfunction()
