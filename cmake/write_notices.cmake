# Runs at install time, after the programs are in place: writes <prefix>/<QUORVEL_DOC_DIR>/copyright, the
# licence notices of what the installed programs carry. Each program's shared libraries are read from
# the installed file itself (readelf), their Debian packages asked of dpkg, and each package's notice
# copied as Debian ships it (/usr/share/doc/<package>/copyright), once per source package; the notices
# of libraries compiled into the programs (header-only ones) follow. A library that no Debian package
# owns stops the install: its notice would be missing.
# Set by the install rule: QUORVEL_PROGRAMS (installed file names under QUORVEL_BIN_DIR),
# QUORVEL_COMPILED_IN (Debian packages whose code is compiled in), QUORVEL_READELF, QUORVEL_LIB_ARCH
# (the multiarch folder, x86_64-linux-gnu), QUORVEL_BIN_DIR, QUORVEL_DOC_DIR, QUORVEL_VERSION.

# An install script runs under no cmake_minimum_required of its own.
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW) # if(IN_LIST)

# Sets package_<soname> to the Debian package that owns each of `sonames` (looked for where the dynamic
# loader looks), in the caller's scope; one dpkg-query for all of them, since each reads dpkg's database.
function(_quorvel_packages_of sonames)
  set(paths "")
  foreach(soname IN LISTS sonames)
    foreach(dir IN ITEMS "/usr/lib/${QUORVEL_LIB_ARCH}" "/lib/${QUORVEL_LIB_ARCH}" /usr/lib /lib)
      list(APPEND paths "${dir}/${soname}")
    endforeach()
  endforeach()
  # Lines "package[:arch][, other]: /path"; the paths no package owns are only named on stderr.
  execute_process(COMMAND dpkg-query -S ${paths} OUTPUT_VARIABLE owners ERROR_QUIET)
  string(REPLACE "\n" ";" owners "${owners}")
  foreach(line IN LISTS owners)
    if(line MATCHES "^([^:, ]+)[^/]*: (/.*)$")
      get_filename_component(soname "${CMAKE_MATCH_2}" NAME)
      if(NOT DEFINED package_${soname})
        set(package_${soname} "${CMAKE_MATCH_1}")
        set(package_${soname} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      endif()
    endif()
  endforeach()
  foreach(soname IN LISTS sonames)
    if(NOT DEFINED package_${soname})
      message(FATAL_ERROR "cannot install the licence notices: no Debian package owns ${soname}")
    endif()
  endforeach()
endfunction()

function(_quorvel_write_notices)
  if(NOT QUORVEL_READELF)
    message(FATAL_ERROR "cannot install the licence notices: the build found no readelf (binutils)")
  endif()
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  # Every shared library a program names, and the programs that name it.
  set(sonames "")
  foreach(program IN LISTS QUORVEL_PROGRAMS)
    execute_process(COMMAND "${QUORVEL_READELF}" --dynamic "${root}/${QUORVEL_BIN_DIR}/${program}"
                    OUTPUT_VARIABLE dynamic RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot install the licence notices: readelf ${program}: ${error}")
    endif()
    string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
    foreach(entry IN LISTS needed)
      string(REGEX REPLACE "Shared library: \\[([^]]+)\\]" "\\1" soname "${entry}")
      if(NOT soname IN_LIST sonames)
        list(APPEND sonames "${soname}")
        set(users_${soname} "")
      endif()
      list(APPEND users_${soname} "${program}")
    endforeach()
  endforeach()

  # Every package's source package, asked of dpkg at once.
  _quorvel_packages_of("${sonames}")
  set(packages ${QUORVEL_COMPILED_IN})
  foreach(soname IN LISTS sonames)
    list(APPEND packages "${package_${soname}}")
  endforeach()
  list(REMOVE_DUPLICATES packages)
  execute_process(COMMAND dpkg-query -W "-f=\${Package} \${source:Package}\n" ${packages} OUTPUT_VARIABLE known
                  ERROR_QUIET)
  string(REPLACE "\n" ";" known "${known}")
  foreach(line IN LISTS known)
    if(line MATCHES "^([^ ]+) ([^ ]+)$")
      set(source_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    endif()
  endforeach()

  # Source package -> the Debian package whose notice is copied, and what of it the programs use.
  set(sources "")
  macro(_quorvel_note package what)
    string(REGEX REPLACE ":.*" "" _bare "${package}")
    if(NOT DEFINED source_${_bare})
      message(FATAL_ERROR "cannot install the licence notices: ${package} is not installed")
    endif()
    set(source "${source_${_bare}}")
    if(NOT source IN_LIST sources)
      list(APPEND sources "${source}")
      set(doc_${source} "${_bare}")
      set(what_${source} "")
    endif()
    list(APPEND what_${source} "${what}")
  endmacro()
  foreach(soname IN LISTS sonames)
    set(package "${package_${soname}}")
    list(JOIN users_${soname} ", " users)
    _quorvel_note("${package}" "${soname} (${package}), linked by ${users}")
  endforeach()
  foreach(package IN LISTS QUORVEL_COMPILED_IN)
    _quorvel_note("${package}" "${package}, compiled into quorvel")
  endforeach()

  list(JOIN QUORVEL_PROGRAMS ", " programs)
  set(rule "================================================================================")
  set(text "Quorvel ${QUORVEL_VERSION}
Copyright: the Quorvel authors

The installed programs (${programs}) use the libraries below, from Debian 12.
Each section names the Debian source package and what of it the programs use, and then holds its
licence notice exactly as Debian ships it in /usr/share/doc/<package>/copyright.
")
  foreach(source IN LISTS sources)
    list(JOIN what_${source} "\n  " what)
    set(notice "/usr/share/doc/${doc_${source}}/copyright")
    if(NOT EXISTS "${notice}")
      message(FATAL_ERROR "cannot install the licence notices: ${notice} is missing")
    endif()
    file(READ "${notice}" body)
    string(APPEND text "\n${rule}\n${source}\n  ${what}\n${notice}:\n${rule}\n\n${body}")
  endforeach()

  # Written beside and renamed over: an interrupted install leaves the notices that were there.
  set(target "${root}/${QUORVEL_DOC_DIR}/copyright")
  message(STATUS "Installing: ${target}")
  file(MAKE_DIRECTORY "${root}/${QUORVEL_DOC_DIR}")
  string(RANDOM LENGTH 12 tag)
  file(WRITE "${target}.new~${tag}" "${text}")
  file(CHMOD "${target}.new~${tag}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${target}.new~${tag}" "${target}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

_quorvel_write_notices()
cmake_policy(POP)
