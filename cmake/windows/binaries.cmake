# SPDX-License-Identifier: MIT
# The Windows binaries of the project: a version resource on each DLL and exe, and the
# GCC runtime linked into the three DLLs a host loads, so that they import no
# libstdc++-6.dll or libgcc_s_dw2-1.dll and work beside the host's own (a Qt MinGW kit
# brings an older GCC's).
enable_language(RC)

function(vav_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(VAV_RC_TYPE VFT_APP)
    set(suffix .exe)
  else()
    set(VAV_RC_TYPE VFT_DLL)
    set(suffix .dll)
  endif()
  set(VAV_RC_NAME ${target})
  set(VAV_RC_FILE ${target}${suffix})
  set(VAV_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_BINARY_DIR}/versioninfo/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/versioninfo.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

vav_version_resource(VAViradur "VAViradur face checks for Qt 5 hosts")
vav_version_resource(KXPublic "VAViradur network worker base")
vav_version_resource(KXLog "VAViradur log sink")
target_link_options(VAViradur PRIVATE -static-libstdc++ -static-libgcc)
target_link_options(KXPublic PRIVATE -static-libstdc++ -static-libgcc)
target_link_options(KXLog PRIVATE -static-libstdc++ -static-libgcc)
if(TARGET vaviradur)
  vav_version_resource(vaviradur "VAViradur command-line client")
  vav_version_resource(vaviradur-emulator "VAViradur service emulator")
endif()
