# SPDX-License-Identifier: MIT
# Fails when a test source hands the library, the command or the emulator a secret key
# written in place instead of one from support/testsecrets.h, which the closing secret
# scan reads: cmake -DTESTS=<tests directory> -P checkkeysources.cmake
# The signers' own tests (signing/) keep the keys their published and computed vectors
# were made with; they run no worker, no command and no sink. The installed-package
# consumer (api/consumer) builds against the package alone.
file(GLOB_RECURSE sources RELATIVE "${TESTS}" "${TESTS}/*.cpp" "${TESTS}/*.h")
set(literal "(QStringLiteral\\(|QString::fromUtf8\\(|QLatin1String\\(|u8?\")")
set(shapes
  # the key, third argument of a store
  "(KX_InitTencentFaceApp|CredentialStore::Store)\\([^,]*,[^,]*,[ ]*${literal}"
  # the third member of an emulator credential
  "EmulatorCredential[ ]*[a-zA-Z_]*[ ]*{[^,]*,[^,]*,[ ]*${literal}"
  # the command's key variable set from the text of a literal
  "TENCENTCLOUD_SECRET_KEY\"\\),[ ]*${literal}"
  "[kK]ey[ ]*=[ ]*QStringLiteral\\(\"[^-\"]")
set(found "")
foreach(source IN LISTS sources)
  if(source MATCHES "^(signing|api/consumer)/" OR source STREQUAL "support/testsecrets.h")
    continue()
  endif()
  file(STRINGS "${TESTS}/${source}" lines ENCODING UTF-8)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    foreach(shape IN LISTS shapes)
      if(line MATCHES "${shape}")
        string(APPEND found "\n  ${source}:${number}: ${line}")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "secret keys written in place; take them from support/testsecrets.h:${found}")
endif()
message(STATUS "every secret key of the tests comes from support/testsecrets.h")
