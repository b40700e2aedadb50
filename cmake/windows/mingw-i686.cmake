# SPDX-License-Identifier: MIT
# CMake toolchain file: 32-bit Windows with Debian's MinGW-w64 (posix threads), the
# test executables run under Wine.
#   VAVIRADUR_WIN32_PREFIX  where cmake/windows/toolchain.sh installed Qt, OpenSSL,
#                           libcurl and httplib.h, or a host's own Qt 5 MinGW prefix
#                           (a -D value or the environment)
# The host SDK carries this file in lib/cmake/VAViradur/; used from there, the SDK's
# folder is a find root too, so find_package(VAViradur) finds the SDK with no more options.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

if(NOT VAVIRADUR_WIN32_PREFIX AND DEFINED ENV{VAVIRADUR_WIN32_PREFIX})
  set(VAVIRADUR_WIN32_PREFIX "$ENV{VAVIRADUR_WIN32_PREFIX}")
endif()
# try_compile projects read this file again; hand them the prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VAVIRADUR_WIN32_PREFIX)

# Appended, so a caller's own roots (-DCMAKE_FIND_ROOT_PATH=...) still count.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/VAViradurConfig.cmake")
  get_filename_component(_vav_sdk "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_vav_sdk}")
  # Every package search also looks in the SDK's own prefix.
  list(APPEND CMAKE_PREFIX_PATH "${_vav_sdk}")
endif()
if(VAVIRADUR_WIN32_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VAVIRADUR_WIN32_PREFIX}")
  # Appended, so a caller's own prefixes still come first.
  list(APPEND CMAKE_PREFIX_PATH "${VAVIRADUR_WIN32_PREFIX}")
  set(ENV{PKG_CONFIG_LIBDIR} "${VAVIRADUR_WIN32_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs every test executable through Wine unchanged (where Wine is installed; a
# host's build needs it only to run what it builds).
find_program(VAVIRADUR_WINE wine)
if(VAVIRADUR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VAVIRADUR_WINE}")
endif()
