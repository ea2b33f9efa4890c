# Cross-compiles the program for macOS on Linux with Zig's clang (`zig c++`),
# which carries Darwin's libc headers, libSystem's link stubs and libc++ for
# x86_64 and arm64. CMake sees an Apple system, so the Apple-only sources are
# the ones compiled. scripts/macos-build uses it:
#
#   cmake -S . -B build/macos-arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/MacosCrossToolchain.cmake \
#     -DORVO_ZIG=/path/to/zig -DORVO_MACOS_ARCH=arm64
#
# Only the program is built: Boost.JSON is compiled in from the host's
# headers, and libcurl is the Mac's own, linked against a stub of the symbols
# the objects use (cmake/CurlStub.cmake). Nothing built here runs on Linux.

set(ORVO_MACOS_VERSION 13.0)

if(NOT ORVO_ZIG OR NOT EXISTS "${ORVO_ZIG}")
  message(FATAL_ERROR "ORVO_ZIG must name the zig program (scripts/setup installs it), got '${ORVO_ZIG}'")
endif()
if(ORVO_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
elseif(ORVO_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
else()
  message(FATAL_ERROR "ORVO_MACOS_ARCH must be x86_64 or arm64, got '${ORVO_MACOS_ARCH}'")
endif()
# The checks CMake compiles while configuring read this file again, in a
# project of their own: hand them the two choices too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVO_ZIG ORVO_MACOS_ARCH)

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 22.0)  # the Darwin kernel of macOS 13
set(CMAKE_SYSTEM_PROCESSOR ${ORVO_MACOS_ARCH})
set(CMAKE_OSX_DEPLOYMENT_TARGET ${ORVO_MACOS_VERSION})

set(CMAKE_CXX_COMPILER "${ORVO_ZIG}" c++)
set(CMAKE_CXX_COMPILER_TARGET ${zig_arch}-macos.${ORVO_MACOS_VERSION})
# CMake's probe of the compiler's ABI passes the linker -v, which Zig's
# linker refuses; the probe's one answer needed here is the pointer size.
set(CMAKE_SIZEOF_VOID_P 8)
# No path of the source or build tree reaches the program (Boost's
# assertions name their headers, which are found through the build tree, and
# Zig's clang writes debug information), so that two builds of one commit in
# two folders make the same bytes; the build tree's is mapped first, as it may
# lie inside the source tree. Nor does the linker's debug map, which names
# each object file by its path in the build tree (files no Mac has): the
# program keeps its symbols, not the map. Options, not cached flags, so that
# a build tree configured before they came gets them too.
add_compile_options("-ffile-prefix-map=${CMAKE_BINARY_DIR}=build"
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
add_link_options(-Wl,-S)
# GNU ar's archives lack the symbol table Mach-O linkers read.
set(CMAKE_AR "${ORVO_ZIG}" CACHE FILEPATH "" FORCE)
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> ar --format=darwin qc <TARGET> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> ar --format=darwin q <TARGET> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_AR> ranlib <TARGET>")

# Headers come only from Zig's Darwin headers and from the two host header
# trees staged here, never from the host's /usr/include as a whole: its C
# library is Linux's.
set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}/include")
foreach(dir IN ITEMS "/usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu" /usr/include)
  if(NOT EXISTS "${host_headers}/include/curl" AND EXISTS "${dir}/curl/curl.h")
    file(CREATE_LINK "${dir}/curl" "${host_headers}/include/curl" SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS "${host_headers}/include/boost" AND EXISTS /usr/include/boost/version.hpp)
  file(CREATE_LINK /usr/include/boost "${host_headers}/include/boost" SYMBOLIC)
endif()
set(CMAKE_FIND_ROOT_PATH "${host_headers}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost.JSON is compiled into the program; libcurl's stub is generated at
# link time (see cmake/CurlStub.cmake, included by the top CMakeLists).
set(ORVO_BOOST_JSON_HEADER_ONLY ON)
set(ORVO_CURL_STUB ON)
set(BUILD_TESTING OFF)
