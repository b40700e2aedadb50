# SPDX-License-Identifier: MIT
# Writes the two zips of BUILD_DIR with cpack (one run each) and unpacks them into
# WORK/unpacked/sdk and WORK/unpacked/tools, each holding nothing else.
file(REMOVE_RECURSE ${WORK})
foreach(zip sdk tools)
  file(MAKE_DIRECTORY ${WORK}/zip-${zip} ${WORK}/unpacked/${zip})
  execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP -B ${WORK}/zip-${zip} -D VAV_ZIP=${zip}
      --config ${BUILD_DIR}/CPackConfig.cmake
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cpack of the ${zip} zip failed")
  endif()
  file(GLOB zips ${WORK}/zip-${zip}/*.zip)
  list(LENGTH zips count)
  if(NOT count EQUAL 1 OR NOT zips MATCHES "-win32-${zip}\\.zip$")
    message(FATAL_ERROR "expected one *-win32-${zip}.zip in ${WORK}/zip-${zip}, found: ${zips}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zips} WORKING_DIRECTORY ${WORK}/unpacked/${zip} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "unpacking ${zips} failed")
  endif()
  # The zip holds one folder, named as the zip.
  string(REGEX REPLACE "\\.zip$" "" name "${zips}")
  get_filename_component(name "${name}" NAME)
  file(GLOB roots ${WORK}/unpacked/${zip}/*)
  if(NOT roots STREQUAL "${WORK}/unpacked/${zip}/${name}")
    message(FATAL_ERROR "the ${zip} zip should hold the one folder ${name}, not: ${roots}")
  endif()
  # One stable name for the tests that use the unpacked zips.
  file(RENAME ${roots} ${WORK}/unpacked/VAViradur-${zip})
  message(STATUS "unpacked ${zips}")
endforeach()
file(REMOVE_RECURSE ${WORK}/unpacked/sdk ${WORK}/unpacked/tools)

set(common VERSIONS.txt licenses/VAViradur.txt licenses/OpenSSL.txt licenses/libcurl.txt licenses/zlib.txt
    licenses/GCC-runtime.txt bin/VAViradur.dll bin/KXPublic.dll bin/KXLog.dll bin/libcrypto-3.dll bin/libssl-3.dll
    bin/libcurl.dll bin/zlib1.dll share/doc/VAViradur/README-emulator.md)
set(expected_sdk ${common} lib/libVAViradur.dll.a lib/libKXPublic.dll.a lib/libKXLog.dll.a
    include/vaviradur/vaviradur.h include/vaviradur/qkxlogfile.h lib/cmake/VAViradur/VAViradurConfig.cmake
    lib/cmake/VAViradur/mingw-i686.cmake share/doc/VAViradur/README.md)
set(expected_tools ${common} licenses/Qt5.txt bin/vaviradur.exe bin/vaviradur-emulator.exe bin/Qt5Core.dll
    bin/Qt5Network.dll bin/libstdc++-6.dll bin/libgcc_s_dw2-1.dll bin/libwinpthread-1.dll)
foreach(zip sdk tools)
  foreach(file IN LISTS expected_${zip})
    if(NOT EXISTS ${WORK}/unpacked/VAViradur-${zip}/${file})
      message(FATAL_ERROR "the ${zip} zip has no ${file}")
    endif()
  endforeach()
endforeach()
