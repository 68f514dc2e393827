# Windows (MinGW-w64 cross build): OpenSSL, libcurl and libpsl come from the
# prefix that scripts/build-windows-deps prints; GoogleTest is built from the
# sources of Debian's googletest package; test binaries run under Wine.
set(ZELVO_PLATFORM windows)

set(ZELVO_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built OpenSSL, libcurl and libpsl")
if(NOT ZELVO_WINDOWS_DEPS OR NOT EXISTS ${ZELVO_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "ZELVO_WINDOWS_DEPS must name the prefix that scripts/build-windows-deps prints")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${ZELVO_WINDOWS_DEPS})
list(APPEND CMAKE_PREFIX_PATH ${ZELVO_WINDOWS_DEPS})
set(OPENSSL_ROOT_DIR ${ZELVO_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS ON)

# windres compiles the programs' resources (the tray program's icon).
enable_language(RC)

find_program(ZELVO_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVO_WINE})

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)

# Header-only libraries come from the host's packages; only their folders are
# put on the path, never the host's whole include directory.
set(zelvo_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${zelvo_host_headers})
file(CREATE_LINK /usr/include/nlohmann ${zelvo_host_headers}/nlohmann SYMBOLIC)
include_directories(SYSTEM ${zelvo_host_headers})
# GCC 12's static libstdc++ for MinGW defines std::type_info::operator== out of
# line as well as inline in its header.
add_link_options(-Wl,--allow-multiple-definition)
# The static libpsl calls Winsock, which its imported target names before it:
# the system libraries at the end of every link line resolve it wherever it lands.
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lws2_32")

# localtime_r and gmtime_r of the MinGW runtime.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

set(ZELVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest package)")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZELVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
