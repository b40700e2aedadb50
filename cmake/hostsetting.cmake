# SPDX-License-Identifier: MIT
# The build-time default hosts are read like hosts the library is configured with:
# "host" or "host:port" (an IPv6 address in brackets). vav_host_setting_error sets
# <out> to why value is not such a host, or to empty when it is one.
function(vav_host_setting_error value out)
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  set(error "")
  if(value STREQUAL "")
    set(error "is empty")
  elseif(NOT value MATCHES "^(${label}(\\.${label})*|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?$")
    set(error "is not host or host:port (letters, digits, dots and hyphens; an IPv6 address in brackets)")
  elseif(CMAKE_MATCH_5)
    string(LENGTH "${CMAKE_MATCH_6}" digits)
    if(digits GREATER 5 OR CMAKE_MATCH_6 LESS 1 OR CMAKE_MATCH_6 GREATER 65535)
      set(error "has a port outside 1 to 65535")
    endif()
  endif()
  set(${out} "${error}" PARENT_SCOPE)
endfunction()

# Stops the configuration when a default host is malformed.
function(vav_check_host_setting name)
  vav_host_setting_error("${${name}}" error)
  if(error)
    message(FATAL_ERROR "${name} (\"${${name}}\") ${error}")
  endif()
endfunction()
