# SPDX-License-Identifier: MIT
# Read by cpack: VAV_ZIP (sdk or tools) picks the one component of this run, which names
# the zip and the folder inside it, VAViradur-<version>-win32-<component>. One run per
# zip: a run for both would unpack them into the same folder.
if(NOT VAV_ZIP MATCHES "^(sdk|tools)$")
  message(FATAL_ERROR "run cpack once per zip: cpack -G ZIP -D VAV_ZIP=sdk, then -D VAV_ZIP=tools")
endif()
set(CPACK_COMPONENTS_ALL ${VAV_ZIP})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-${VAV_ZIP}")
string(TOUPPER ${VAV_ZIP} _vav_upper)
set(CPACK_ARCHIVE_${_vav_upper}_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}")
