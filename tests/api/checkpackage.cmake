# SPDX-License-Identifier: MIT
# What the unpacked zips (UNPACKED/VAViradur-sdk, UNPACKED/VAViradur-tools) must be:
# - the SDK holds no Qt DLL and no libstdc++/libgcc DLL, and none of its DLLs imports
#   libstdc++ or libgcc (a host brings its own kit's, and a process holds one DLL of
#   each name);
# - each of our DLLs and exes carries a version resource with VERSION;
# - no binary in either zip carries debug information.
# OBJDUMP reads the PE headers.
cmake_minimum_required(VERSION 3.16)
set(sdk ${UNPACKED}/VAViradur-sdk)
set(tools ${UNPACKED}/VAViradur-tools)
set(failures "")
set(kit_dll "^(Qt5[A-Za-z]*\\.dll|libstdc\\+\\+-6\\.dll|libgcc_s_[a-z0-9_]+-1\\.dll)$")
# Qt is imported from the host's kit; the GCC runtime is linked in.
set(gcc_dll "^(libstdc\\+\\+-6\\.dll|libgcc_s_[a-z0-9_]+-1\\.dll)$")

file(GLOB_RECURSE sdk_files RELATIVE ${sdk} ${sdk}/*)
foreach(file IN LISTS sdk_files)
  get_filename_component(name ${file} NAME)
  if(name MATCHES "${kit_dll}")
    list(APPEND failures "the SDK holds ${file}")
  endif()
endforeach()

file(GLOB binaries ${sdk}/bin/*.dll ${tools}/bin/*.dll ${tools}/bin/*.exe)
foreach(binary IN LISTS binaries)
  file(RELATIVE_PATH shown ${UNPACKED} ${binary})
  execute_process(COMMAND ${OBJDUMP} -p ${binary} OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${OBJDUMP} cannot read ${shown}")
    continue()
  endif()
  if(binary MATCHES "^${sdk}/")
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
    foreach(import IN LISTS imports)
      string(REGEX REPLACE "^DLL Name: " "" import "${import}")
      if(import MATCHES "${gcc_dll}")
        list(APPEND failures "${shown} imports ${import}")
      endif()
    endforeach()
  endif()
  execute_process(COMMAND ${OBJDUMP} -h ${binary} OUTPUT_VARIABLE sections)
  if(sections MATCHES "\\.debug_")
    list(APPEND failures "${shown} carries debug information")
  endif()
endforeach()

foreach(binary ${sdk}/bin/VAViradur.dll ${sdk}/bin/KXPublic.dll ${sdk}/bin/KXLog.dll ${tools}/bin/VAViradur.dll
        ${tools}/bin/KXPublic.dll ${tools}/bin/KXLog.dll ${tools}/bin/vaviradur.exe ${tools}/bin/vaviradur-emulator.exe)
  file(RELATIVE_PATH shown ${UNPACKED} ${binary})
  # The version resource's strings are UTF-16.
  file(STRINGS ${binary} texts ENCODING UTF-16LE REGEX "^(FileVersion|ProductVersion|${VERSION})$")
  if(NOT "FileVersion" IN_LIST texts OR NOT "ProductVersion" IN_LIST texts OR NOT "${VERSION}" IN_LIST texts)
    list(APPEND failures "${shown} has no version resource of ${VERSION}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the zips are not as a host needs them:\n  ${text}")
endif()
message(STATUS "SDK without Qt or GCC runtime DLLs and imports; version resources; stripped")
