# Every dependency comes from a Debian 12 package; tools/setup-debian installs them.
set(CMAKE_AUTOMOC ON)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network PrintSupport
             WebEngineCore WebEngineWidgets WebChannel Test)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)

# Debian builds cpp-httplib as a shared library (with OpenSSL, zlib and brotli inside).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(quorvel_httplib INTERFACE)
target_link_libraries(quorvel_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(quorvel_rapidjson INTERFACE)
target_include_directories(quorvel_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

if(QUORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
