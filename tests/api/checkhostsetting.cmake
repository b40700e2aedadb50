# SPDX-License-Identifier: MIT
# The build's reading of a default host (-DVAVIRADUR_CLOUD_HOST=...): each row a value and
# whether the configuration takes it.
#   cmake -DMODULE=<cmake/hostsetting.cmake> -P checkhostsetting.cmake
include(${MODULE})
set(rows
  "iai.tencentcloudapi.com|ok"
  "127.0.0.1:43001|ok"
  "gw-1.example.com:8443|ok"
  "[::1]:8443|ok"
  "[::1]|ok"
  "localhost:1|ok"
  "h:65535|ok"
  "|refused"
  "h:0|refused"
  "h:65536|refused"
  "h:000443|refused"
  "h:|refused"
  ":443|refused"
  "https://h|refused"
  "h/face|refused"
  "u@h|refused"
  "h..example|refused"
  "h.|refused"
  "-h.example|refused"
  "a b|refused"
  "h\"x|refused"
  "h,x|refused")
set(failures "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "^(.*)\\|([a-z]+)$" whole "${row}")
  set(value "${CMAKE_MATCH_1}")
  set(expected "${CMAKE_MATCH_2}")
  vav_host_setting_error("${value}" error)
  if(error)
    set(got refused)
  else()
    set(got ok)
  endif()
  if(NOT got STREQUAL expected)
    list(APPEND failures "\"${value}\": ${got}, expected ${expected}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "default host readings: ${failures}")
endif()
