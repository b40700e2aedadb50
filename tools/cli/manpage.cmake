# SPDX-License-Identifier: MIT
# Writes the man page of vaviradur from its own help: help2man turns `vaviradur --help` and
# `--version` into the page, and every command's `vaviradur help COMMAND` is added as a
# section of its own, so the page says what the program says.
#   cmake -DPROGRAM=... -DHELP2MAN=... -DOUTPUT=vaviradur.1 -P manpage.cmake
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
string(REGEX MATCH "\nCommands:\n[^\n]*(\n  [^\n]+)*" list "${help}")
string(REGEX MATCHALL "\n  [a-z]+" names "${list}")

set(include "[COMMANDS IN DETAIL]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  if(name STREQUAL "help")
    continue()
  endif()
  execute_process(COMMAND ${PROGRAM} help ${name} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} help ${name} failed")
  endif()
  # The exit status table is the same for every command and stands once, in the page.
  string(REGEX REPLACE "\nExit status:\n.*" "" text "${text}")
  # roff: a backslash is \e, and a line may not start with a dot or an apostrophe.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS ${name}\n.nf\n${text}\n.fi\n")
endforeach()
string(APPEND include "\n[SEE ALSO]\nThe README of the project, tools/cli/README.md and tools/emulator/README.md.\n")
file(WRITE ${OUTPUT}.h2m "${include}")

execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
  "--name=face checks through the VAViradur library" --include=${OUTPUT}.h2m --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed")
endif()
