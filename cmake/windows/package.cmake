# SPDX-License-Identifier: MIT
# The redistributable zip of the Windows build (cpack in the build folder): include/,
# the three DLLs and their import libraries, the CMake package files, vaviradur.exe and
# every DLL they load that Windows itself does not provide.

# Qt, OpenSSL and libcurl from the cross prefix, beside Qt's own DLLs.
get_target_property(_vav_qtcore Qt5::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(_vav_depsbin "${_vav_qtcore}" DIRECTORY)
set(_vav_runtime "")
foreach(dll Qt5Core.dll Qt5Network.dll libssl-3.dll libcrypto-3.dll libcurl.dll)
  find_file(_vav_dll_${dll} ${dll} HINTS "${_vav_depsbin}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT _vav_dll_${dll})
    message(FATAL_ERROR "${dll} not found beside ${_vav_qtcore}")
  endif()
  list(APPEND _vav_runtime "${_vav_dll_${dll}}")
endforeach()
# The MinGW runtime and zlib (libcurl inflates answers with it), where the compiler itself finds them.
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll zlib1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE _vav_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_vav_path}" OR NOT EXISTS "${_vav_path}")
    message(FATAL_ERROR "the compiler does not find ${dll}")
  endif()
  list(APPEND _vav_runtime "${_vav_path}")
endforeach()
install(FILES ${_vav_runtime} DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_GENERATOR ZIP)
# The debug information stays in the build; the package carries stripped binaries.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_NAME VAViradur)
set(CPACK_PACKAGE_FILE_NAME "VAViradur-${PROJECT_VERSION}-win32")
set(CPACK_PACKAGE_VENDOR "VAViradur")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Synchronous face checks for Qt 5 hosts (32-bit Windows, MinGW)")
include(CPack)
