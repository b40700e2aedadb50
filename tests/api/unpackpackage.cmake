# SPDX-License-Identifier: MIT
# Writes the package of BUILD_DIR with cpack and unpacks it into WORK/unpacked, which
# holds nothing else.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/zip ${WORK}/unpacked)
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G ZIP -B ${WORK}/zip --config ${BUILD_DIR}/CPackConfig.cmake
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed")
endif()
file(GLOB zips ${WORK}/zip/*.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one zip in ${WORK}/zip, found: ${zips}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zips} WORKING_DIRECTORY ${WORK}/unpacked RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "unpacking ${zips} failed")
endif()
file(GLOB roots ${WORK}/unpacked/*)
list(LENGTH roots count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the zip should hold one folder, not: ${roots}")
endif()
# One stable name for the tests that use the unpacked package.
file(RENAME ${roots} ${WORK}/unpacked/VAViradur)
foreach(file bin/VAViradur.dll bin/KXPublic.dll bin/KXLog.dll bin/vaviradur.exe lib/libVAViradur.dll.a
        lib/libKXPublic.dll.a lib/libKXLog.dll.a include/vaviradur/vaviradur.h lib/cmake/VAViradur/VAViradurConfig.cmake)
  if(NOT EXISTS ${WORK}/unpacked/VAViradur/${file})
    message(FATAL_ERROR "the package has no ${file}")
  endif()
endforeach()
message(STATUS "unpacked ${zips}")
