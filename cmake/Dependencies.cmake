# Every dependency is a Debian package (see scripts/install-deps.sh); nothing is
# downloaded at build time.
find_package(Threads REQUIRED)
# Header-only libraries from Debian's -dev packages. A cross build cannot put
# the host's /usr/include on its path (it would shadow the target's C library
# headers), so it sees each header directory through a link of its own.
function(zorvik_host_headers var subdir header)
  find_path(${var} ${subdir}/${header})
  if(NOT ${var} AND CMAKE_CROSSCOMPILING AND EXISTS /usr/include/${subdir}/${header})
    set(dir ${CMAKE_BINARY_DIR}/host-headers/${subdir})
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK /usr/include/${subdir} ${dir}/${subdir} SYMBOLIC)
    set(${var} ${dir} CACHE PATH "" FORCE)
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${subdir}/${header} not found: run scripts/install-deps.sh")
  endif()
endfunction()

zorvik_host_headers(TL_EXPECTED_INCLUDE_DIR tl expected.hpp)
add_library(tl::expected INTERFACE IMPORTED)
target_include_directories(tl::expected INTERFACE ${TL_EXPECTED_INCLUDE_DIR})

if(NOT MSVC)
  find_package(PkgConfig REQUIRED)
endif()
if(CMAKE_CROSSCOMPILING)
  zorvik_host_headers(NLOHMANN_JSON_INCLUDE_DIR nlohmann json.hpp)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${NLOHMANN_JSON_INCLUDE_DIR})
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()
# On Windows these come as static libraries from ZORVIK_WIN_PREFIX (see
# scripts/windows-deps.sh): curl's own CMake package (which carries
# CURL_STATICLIB and the system libraries it needs) and libsodium's .pc file.
find_package(CURL REQUIRED)
# zlib: the inflater of gzip-coded streamed answers (src/http) and the tests'
# gzip servers.
find_package(ZLIB REQUIRED)
if(MSVC)
  # A native build with vcpkg (vcpkg.json; untested here): its libsodium
  # port brings a CMake package instead of a .pc file.
  find_package(unofficial-sodium CONFIG REQUIRED)
  add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::SODIUM INTERFACE unofficial-sodium::sodium)
else()
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
if(WIN32)
  # The static library's headers must not declare its functions dllimport.
  set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

# SQLite: the node's signing record. Debian's libsqlite3-dev here; in the
# Windows build a static library made from Debian's source package (its
# functions are declared without dllimport, so nothing more is needed). The
# same FindSQLite3 finds both: its header and library in the prefix.
find_package(SQLite3 REQUIRED)

# cpp-httplib: the loopback HTTP peer of the tests and the local dispatcher.
# Debian ships it split into a header and a shared library (pkg-config).
# The Windows build uses the upstream single header (without TLS) from
# ZORVIK_WIN_PREFIX under the same target name.
if(WIN32)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
  target_include_directories(PkgConfig::HTTPLIB INTERFACE ${HTTPLIB_INCLUDE_DIR})
  target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)
else()
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

if(ZORVIK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
