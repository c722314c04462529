# What the Debian package carries beside the programs, made at build time (target quorvel_package_docs,
# part of every build): a manual page of each installed program, written by help2man from its --help
# and --version with the sections of resources/package/man/<program>.h2m, and the package's changelog (resources/package/changelog, whose newest entry must name
# this version), each compressed as Debian ships them (gzip -9n). Included by QuorvelInstall.cmake.

find_program(QUORVEL_HELP2MAN help2man)
find_program(QUORVEL_GZIP gzip)
if(NOT QUORVEL_HELP2MAN OR NOT QUORVEL_GZIP)
  message(FATAL_ERROR "the manual pages need help2man and gzip: run tools/setup-debian")
endif()

set(QUORVEL_CHANGELOG "${PROJECT_SOURCE_DIR}/resources/package/changelog")
file(STRINGS "${QUORVEL_CHANGELOG}" _quorvel_newest LIMIT_COUNT 1)
if(NOT _quorvel_newest MATCHES "^quorvel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "resources/package/changelog: its newest entry (${_quorvel_newest}) is not for "
                      "version ${PROJECT_VERSION}; add one")
endif()

set(QUORVEL_PACKAGE_DOCS_DIR "${CMAKE_BINARY_DIR}/package-docs")
set(_quorvel_docs "${QUORVEL_PACKAGE_DOCS_DIR}/changelog.gz")
add_custom_command(OUTPUT "${_quorvel_docs}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${QUORVEL_PACKAGE_DOCS_DIR}"
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QUORVEL_CHANGELOG} -DOUTPUT=${QUORVEL_PACKAGE_DOCS_DIR}/changelog.gz
          -DGZIP=${QUORVEL_GZIP} -P ${PROJECT_SOURCE_DIR}/cmake/package_doc.cmake
  DEPENDS "${QUORVEL_CHANGELOG}" "${PROJECT_SOURCE_DIR}/cmake/package_doc.cmake"
  COMMENT "Compressing the package's changelog"
  VERBATIM)

# Each installed program and the one line its manual page's NAME section gives it.
set(QUORVEL_MANUAL_PAGES
  quorvel "web browsers under the control of scripts, a native bridge and AI"
  arcpack "make, list and change Quorvel archives"
  arccat "write a file stored in a Quorvel archive to standard output"
  quorvel-protect "print the protected form of a secret for Quorvel's config.ini")
set(QUORVEL_MANUAL_PAGE_FILES "")
set(_quorvel_pages ${QUORVEL_MANUAL_PAGES})
while(_quorvel_pages)
  list(POP_FRONT _quorvel_pages _quorvel_program _quorvel_name)
  set(_quorvel_page "${QUORVEL_PACKAGE_DOCS_DIR}/${_quorvel_program}.1.gz")
  add_custom_command(OUTPUT "${_quorvel_page}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${QUORVEL_PACKAGE_DOCS_DIR}"
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${QUORVEL_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${_quorvel_program}>
            -DNAME=${_quorvel_name} -DOUTPUT=${_quorvel_page} -DGZIP=${QUORVEL_GZIP}
            -DINCLUDE=${PROJECT_SOURCE_DIR}/resources/package/man/${_quorvel_program}.h2m
            -P ${PROJECT_SOURCE_DIR}/cmake/package_doc.cmake
    DEPENDS ${_quorvel_program} "${PROJECT_SOURCE_DIR}/cmake/package_doc.cmake"
            "${PROJECT_SOURCE_DIR}/resources/package/man/${_quorvel_program}.h2m"
    COMMENT "Writing the manual page of ${_quorvel_program}"
    VERBATIM)
  list(APPEND QUORVEL_MANUAL_PAGE_FILES "${_quorvel_page}")
endwhile()
add_custom_target(quorvel_package_docs ALL DEPENDS ${_quorvel_docs} ${QUORVEL_MANUAL_PAGE_FILES})
