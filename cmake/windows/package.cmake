# SPDX-License-Identifier: MIT
# The two redistributable zips of the Windows build (cpack in the build folder), each
# unpacking into one folder that is its prefix:
#   VAViradur-<version>-win32-sdk.zip    for a host built with a Qt MinGW kit: include/,
#       the three DLLs (the GCC runtime linked in) and their import libraries, the CMake
#       package, the toolchain file, the libcurl, OpenSSL, zlib and winpthread DLLs, the
#       README pages. No Qt DLL and no libstdc++/libgcc DLL: the host brings its kit's.
#   VAViradur-<version>-win32-tools.zip  vaviradur.exe, vaviradur-emulator.exe and every
#       DLL they load that Windows itself does not provide, Qt and the GCC runtime included.
# Both carry licenses/ (the texts of everything they redistribute) and VERSIONS.txt (the
# versions the dependencies were built from). Every binary in them is stripped.

# Qt, OpenSSL and libcurl from the cross prefix, beside Qt's own DLLs.
get_target_property(_vav_qtcore Qt5::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(_vav_depsbin "${_vav_qtcore}" DIRECTORY)
get_filename_component(_vav_deps "${_vav_depsbin}" DIRECTORY)
macro(_vav_find_dep dll)
  find_file(_vav_dll_${dll} ${dll} HINTS "${_vav_depsbin}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT _vav_dll_${dll})
    message(FATAL_ERROR "${dll} not found beside ${_vav_qtcore}")
  endif()
  set(_vav_path "${_vav_dll_${dll}}")
endmacro()
# The MinGW runtime and zlib (libcurl inflates answers with it), where the compiler itself finds them.
macro(_vav_find_runtime dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE _vav_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_vav_path}" OR NOT EXISTS "${_vav_path}")
    message(FATAL_ERROR "the compiler does not find ${dll}")
  endif()
endmacro()

# Stripped copies of the runtime DLLs, made by the build: the originals carry their
# debug information (libstdc++-6.dll 21.5 MB, 2.1 MB stripped).
set(_vav_stripped_dir ${CMAKE_BINARY_DIR}/runtime-stripped)
set(_vav_sdk_runtime "")
set(_vav_tools_runtime "")
set(_vav_stripped "")
foreach(entry Qt5Core.dll:dep:tools Qt5Network.dll:dep:tools libssl-3.dll:dep:both libcrypto-3.dll:dep:both
        libcurl.dll:dep:both zlib1.dll:runtime:both libwinpthread-1.dll:runtime:both
        libstdc++-6.dll:runtime:tools libgcc_s_dw2-1.dll:runtime:tools)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 dll)
  list(GET entry 1 kind)
  list(GET entry 2 where)
  if(kind STREQUAL "dep")
    _vav_find_dep(${dll})
  else()
    _vav_find_runtime(${dll})
  endif()
  set(out ${_vav_stripped_dir}/${dll})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_vav_stripped_dir}
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${out} ${_vav_path}
    DEPENDS ${_vav_path} VERBATIM)
  list(APPEND _vav_stripped ${out})
  list(APPEND _vav_tools_runtime ${out})
  if(where STREQUAL "both")
    list(APPEND _vav_sdk_runtime ${out})
  endif()
endforeach()
add_custom_target(vav_stripped_runtime ALL DEPENDS ${_vav_stripped})

install(FILES ${_vav_sdk_runtime} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk)
install(FILES ${_vav_tools_runtime} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The tools load the library's DLLs too.
install(TARGETS VAViradur KXPublic KXLog RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The toolchain file a host cross-builds with, and the pages a host developer reads.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/windows/mingw-i686.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VAViradur COMPONENT sdk)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/VAViradur COMPONENT sdk)
foreach(component sdk tools)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/emulator/README.md RENAME README-emulator.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/VAViradur COMPONENT ${component})
  if(EXISTS ${_vav_deps}/VERSIONS)
    install(FILES ${_vav_deps}/VERSIONS RENAME VERSIONS.txt DESTINATION . COMPONENT ${component})
  endif()
  if(EXISTS ${_vav_deps}/FALLBACK AND NOT "${_vav_deps}/FALLBACK" STREQUAL "")
    file(SIZE ${_vav_deps}/FALLBACK _vav_fallback_size)
    if(_vav_fallback_size GREATER 0)
      install(FILES ${_vav_deps}/FALLBACK RENAME VERSIONS-FALLBACK.txt DESTINATION . COMPONENT ${component})
    endif()
  endif()
endforeach()

# The license texts of what each zip redistributes, from the build machine's Debian
# packages of the same sources.
set(_vav_licenses
  VAViradur:${CMAKE_SOURCE_DIR}/cmake/windows/LICENSE-VAViradur.txt:both
  Qt5:/usr/share/doc/libqt5core5a/copyright:tools
  OpenSSL:/usr/share/doc/libssl3/copyright:both
  libcurl:/usr/share/doc/libcurl4/copyright:both
  zlib:/usr/share/doc/libz-mingw-w64/copyright:both
  GCC-runtime:/usr/share/doc/gcc-mingw-w64-base/copyright:both
  mingw-w64-winpthreads:/usr/share/doc/mingw-w64-common/copyright:both)
foreach(entry IN LISTS _vav_licenses)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 file)
  list(GET entry 2 where)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "license text ${file} not found")
  endif()
  install(FILES ${file} RENAME ${name}.txt DESTINATION licenses COMPONENT tools)
  if(where STREQUAL "both")
    install(FILES ${file} RENAME ${name}.txt DESTINATION licenses COMPONENT sdk)
  endif()
endforeach()

set(CPACK_GENERATOR ZIP)
# The debug information of our own binaries stays in the build.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_NAME VAViradur)
set(CPACK_PACKAGE_FILE_NAME "VAViradur-${PROJECT_VERSION}-win32")
set(CPACK_PACKAGE_VENDOR "VAViradur")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Synchronous face checks for Qt 5 hosts (32-bit Windows, MinGW)")
# One zip per component and cpack run, each unpacking into a folder of its own name:
# `cpack -G ZIP -D VAV_ZIP=sdk`, `cpack -G ZIP -D VAV_ZIP=tools` (cmake/windows/zipcomponent.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/windows/zipcomponent.cmake)
set(CPACK_COMPONENTS_ALL sdk tools)
include(CPack)
