# SPDX-License-Identifier: MIT
# The fuzz targets' entry points, for the fuzz targets (fuzz/) and the corpus replay (tests/fuzz).
set(VAV_FUZZ_ENTRY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fuzzentries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuzzendpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuzzsigning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fuzzreaders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transportentries.cpp)

# What the entry points need besides their sources. The endpoint entry reads URLs with
# libcurl's own parser too when libcurl is the transport.
function(vav_fuzz_entry_deps target scope)
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/fuzz ${PROJECT_SOURCE_DIR}/tools/cli)
  target_link_libraries(${target} ${scope} vaviradur_core vav_emulator vav_cli Qt5::Core)
  if(VAVIRADUR_TRANSPORT STREQUAL "curl")
    find_package(CURL 7.77 REQUIRED)
    target_link_libraries(${target} ${scope} CURL::libcurl)
    target_compile_definitions(${target} PRIVATE VAV_FUZZ_CURL)
  endif()
endfunction()
