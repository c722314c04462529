# What `cmake --install <build> [--prefix P] [--strip]` puts in place, and the Debian package that
# `cpack -G DEB` makes of it (run in the build folder, or with --config <build>/CPackConfig.cmake):
#   bin/quorvel                               the program, its pages appended after any strip
#   bin/arcpack, bin/arccat, bin/quorvel-protect  the command-line tools (demo-site stays a development tool)
#   share/applications/quorvel.desktop        the desktop entry
#   share/icons/hicolor/scalable/apps/quorvel.svg
#   share/doc/quorvel/README.md, DEVIATIONS.md and images/main-window.png (the README's picture)
#   share/doc/quorvel/copyright               the licence notices of what the programs link or carry
#   share/doc/quorvel/changelog.gz            the package's changelog (a native package: the name Debian gives it)
#   share/man/man1/<program>.1.gz             a manual page of each program (cmake/QuorvelPackageDocs.cmake)
#   share/lintian/overrides/quorvel           the lintian tags the package cannot help, and why
# A stripped install (--strip, and the package) also drops the sections that only name the compiler
# (.comment, .note), as Debian's own packages do.
# Included by the top folder once every target exists.

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/QuorvelPackageDocs.cmake)
set(QUORVEL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel")
set(QUORVEL_STRIP_SECTIONS --remove-section=.comment --remove-section=.note)

# The program: see cmake/install_program.cmake. Its inputs are what the POST_BUILD step of shell/ keeps.
install(CODE "
  set(QUORVEL_BARE_EXE \"$<TARGET_FILE_DIR:quorvel>/quorvel.bare\")
  set(QUORVEL_WWW_ARC \"$<TARGET_FILE_DIR:quorvel>/www.arc\")
  set(QUORVEL_ARCPACK \"$<TARGET_FILE:arcpack>\")
  set(QUORVEL_STRIP \"${CMAKE_STRIP}\")
  set(QUORVEL_STRIP_SECTIONS ${QUORVEL_STRIP_SECTIONS})
  set(QUORVEL_SCRATCH_DIR \"$<TARGET_FILE_DIR:quorvel>\")
  set(QUORVEL_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_program.cmake\")")

# The command-line tools: see cmake/install_tools.cmake. After the program, so that a disk too full for the
# program stops the install before it changes anything.
install(CODE "
  set(QUORVEL_TOOL_FILES \"$<TARGET_FILE:arcpack>;$<TARGET_FILE:arccat>;$<TARGET_FILE:quorvel-protect>\")
  set(QUORVEL_STRIP \"${CMAKE_STRIP}\")
  set(QUORVEL_STRIP_SECTIONS ${QUORVEL_STRIP_SECTIONS})
  set(QUORVEL_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_tools.cmake\")")

install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/quorvel.desktop
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/desktop/quorvel.svg
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/DEVIATIONS.md ${QUORVEL_PACKAGE_DOCS_DIR}/changelog.gz
        DESTINATION ${QUORVEL_DOC_DIR})
# The README shows its picture by this path, beside it.
install(FILES ${PROJECT_SOURCE_DIR}/images/main-window.png DESTINATION ${QUORVEL_DOC_DIR}/images)
install(FILES ${QUORVEL_MANUAL_PAGE_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/resources/package/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quorvel)

# RapidJSON is header-only: its code is inside the program, so its notice travels with it.
install(CODE "
  set(QUORVEL_PROGRAMS quorvel arcpack arccat quorvel-protect)
  set(QUORVEL_COMPILED_IN rapidjson-dev)
  set(QUORVEL_READELF \"${CMAKE_READELF}\")
  set(QUORVEL_LIB_ARCH \"${CMAKE_LIBRARY_ARCHITECTURE}\")
  set(QUORVEL_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  set(QUORVEL_DOC_DIR \"${QUORVEL_DOC_DIR}\")
  set(QUORVEL_VERSION \"${PROJECT_VERSION}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/write_notices.cmake\")")

# The Debian package. Its dependencies are what dpkg-shlibdeps finds the installed programs link (Debian's
# symbols file of Qt WebEngine adds its helper process, libqt6webenginecore6-bin), and the external
# browser, which the program starts without linking it.
set(QUORVEL_PACKAGE_MAINTAINER "Quorvel maintainers <maintainers@quorvel.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "the Quorvel authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web browsers under the control of scripts, a native bridge and AI")
# Lines within 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvel hosts an embedded Qt WebEngine browser and drives a headless or
visible Chromium over the DevTools protocol: it runs command scripts of URLs,
pauses, includes and JavaScript on it, gives the pages a bridge to native
functions, captures their text and requests, serves its own pages from an
encrypted archive appended to its executable, and calls the OpenAI and EDINET
web services.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS chromium)
# Japanese text in pages and PDFs; documents and addresses opened with the desktop's programs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, xdg-utils")
include(CPack)
