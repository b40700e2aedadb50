# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and checks what a user and a host get: the library
# and its CMake package, the public headers and the log sink's, both programs (which run from
# there), the completion script and, when help2man was there, the man pages.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
set(expected
  bin/vaviradur bin/vaviradur-emulator
  include/vaviradur/vaviradur.h include/vaviradur/vaviradur_export.h
  include/vaviradur/qkxlogfile.h include/vaviradur/kxlog_export.h
  ${LIBDIR}/cmake/VAViradur/VAViradurConfig.cmake ${LIBDIR}/cmake/VAViradur/VAViradurConfigVersion.cmake
  ${LIBDIR}/cmake/VAViradur/VAViradurTargets.cmake
  share/bash-completion/completions/vaviradur share/bash-completion/completions/vaviradur-emulator)
if(MANPAGE)
  list(APPEND expected share/man/man1/vaviradur.1 share/man/man1/vaviradur-emulator.1)
endif()
foreach(path IN LISTS expected)
  if(NOT EXISTS ${WORK}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(GLOB libraries ${WORK}/${LIBDIR}/*VAViradur* ${WORK}/${LIBDIR}/*KXLog* ${WORK}/${LIBDIR}/*KXPublic*)
list(LENGTH libraries count)
if(count LESS 3)
  message(FATAL_ERROR "the library or a platform library is missing in ${LIBDIR}: ${libraries}")
endif()
# Nothing of the stand-in worker base's headers: a host never uses it.
if(EXISTS ${WORK}/include/vaviradur/qnetthreadbase.h)
  message(FATAL_ERROR "the worker base's header is installed")
endif()
# The programs run from the prefix alone, with the libraries found beside them.
foreach(run "bin/vaviradur;--version" "bin/vaviradur-emulator;--help")
  list(GET run 0 program)
  list(GET run 1 argument)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${WORK}/${program} ${argument}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^(vaviradur [0-9]|Usage: vaviradur emulator)")
    message(FATAL_ERROR "${program} ${argument} from the prefix: ${rc} ${out}")
  endif()
endforeach()
