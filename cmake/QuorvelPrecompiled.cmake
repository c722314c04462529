# The unity builds (the sanitizer presets) read the standard library, POSIX and Qt Core headers that
# nearly every source includes from one precompiled header instead of parsing them again in each batch:
# parsing those headers is most of what the compiler does for a batch of the product. One header serves
# the product's libraries and programs and one, with GoogleTest, the test programs; under
# AddressSanitizer the tests are compiled without optimisation, which a header precompiled for the
# product's -O1 would not match. GCC refuses a precompiled header compiled with other settings, and
# CMake asks it to say so (-Winvalid-pch), which the warnings-as-errors builds turn into a failure: a
# target that can no longer share it shows at once.
#
# The dev build keeps none: it compiles each source alone, on its own includes, to show that every
# source names what it uses.

set(QUORVEL_PRECOMPILED_PRODUCT
    <algorithm> <atomic> <cerrno> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <exception>
    <functional> <map> <memory> <mutex> <optional> <stdexcept> <string> <string_view> <thread> <utility>
    <vector> <fcntl.h> <sys/stat.h> <unistd.h>
    <QByteArray> <QCoreApplication> <QDir> <QFile> <QFileInfo> <QObject> <QString> <QStringList>)

# quorvel_precompiled_source(<target> LINK <libraries...> HEADERS <headers...>): a target that only
# compiles the precompiled header for the targets that take it (quorvel_share_precompiled), with the
# settings the libraries it links bring.
function(quorvel_precompiled_source target)
  cmake_parse_arguments(ARG "" "" "LINK;HEADERS" ${ARGN})
  set(anchor "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  file(CONFIGURE OUTPUT "${anchor}" CONTENT "// The precompiled header's own source.\n")
  add_library(${target} OBJECT "${anchor}")
  # Only the settings of what it names: the libraries every target links (link_libraries) include the
  # AddressSanitizer build's objects linked into each program, which take this header themselves.
  set_target_properties(${target} PROPERTIES LINK_LIBRARIES "${ARG_LINK}" UNITY_BUILD OFF AUTOMOC OFF)
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()

# quorvel_reaches(<out> <target> <library>): whether <target> links <library>, itself or through the
# libraries it links. The settings a library brings (Qt Core's QT_NO_DEBUG, GoogleTest's
# GTEST_HAS_PTHREAD) are part of a header precompiled with it, so only its users can share that header.
function(quorvel_reaches out target library)
  get_property(known GLOBAL PROPERTY QUORVEL_REACHES_${library}_${target} SET)
  if(known)
    get_property(reaches GLOBAL PROPERTY QUORVEL_REACHES_${library}_${target})
    set(${out} ${reaches} PARENT_SCOPE)
    return()
  endif()
  set(reaches OFF)
  if(target STREQUAL library)
    set(reaches ON)
  elseif(TARGET ${target})
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      get_target_property(links ${target} LINK_LIBRARIES)
      get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
      foreach(link IN LISTS links interface)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(link AND TARGET ${link})
          quorvel_reaches(linked ${link} ${library})
          if(linked)
            set(reaches ON)
            break()
          endif()
        endif()
      endforeach()
    endif()
  endif()
  set_property(GLOBAL PROPERTY QUORVEL_REACHES_${library}_${target} ${reaches})
  set(${out} ${reaches} PARENT_SCOPE)
endfunction()

# quorvel_share_precompiled(<folder>): every library and program defined in <folder> and below that
# links Qt Core takes the product's precompiled header, or, under tests/, those that also link
# GoogleTest take the tests' (the fuzz replays link none).
function(quorvel_share_precompiled folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$" OR
       target MATCHES "^quorvel_precompiled_")
      continue()
    endif()
    quorvel_reaches(qt ${target} Qt6::Core)
    if(NOT qt)
      continue()
    endif()
    if(folder MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
      quorvel_reaches(gtest ${target} GTest::gtest)
      if(NOT gtest)
        continue()
      endif()
      target_precompile_headers(${target} REUSE_FROM quorvel_precompiled_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM quorvel_precompiled_product)
    endif()
    # AUTOMOC's file for the moc output of the target's sources, compiled outside the batches, is one
    # line for nearly every target: loading the header there took seconds a target under the
    # sanitizers (the cost of an empty compile, 64 of 68 in the AddressSanitizer build), more than the
    # few files that hold moc output gain from it.
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      get_target_property(binary_dir ${target} BINARY_DIR)
      set_source_files_properties("${binary_dir}/${target}_autogen/mocs_compilation.cpp" TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS folders)
    quorvel_share_precompiled(${sub})
  endforeach()
endfunction()
