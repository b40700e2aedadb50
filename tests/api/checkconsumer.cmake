# SPDX-License-Identifier: MIT
# Configures, builds and runs the consumer project against an installed package: the
# build installed into a scratch prefix, or the folder PACKAGE when given (an unpacked
# package). TOOLCHAIN is passed on to the consumer's configure; EMULATOR runs the
# consumer, with RUN_PATH as its only DLL path (Windows).
file(REMOVE_RECURSE ${WORK})
if(PACKAGE)
  set(prefix ${PACKAGE})
else()
  set(prefix ${WORK}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install failed")
  endif()
endif()
set(extra "")
if(TOOLCHAIN)
  # A cross build finds packages under its find roots only: the package is one.
  list(APPEND extra -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${prefix})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} ${extra} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed")
endif()
if(EMULATOR)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "WINEPATH=${RUN_PATH}" ${EMULATOR} ${WORK}/build/consumer.exe
    RESULT_VARIABLE rc)
else()
  execute_process(COMMAND ${WORK}/build/consumer RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer run failed")
endif()
