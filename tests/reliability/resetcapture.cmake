# SPDX-License-Identifier: MIT
# Empties the suite's capture directory and stamps it as this run's:
#   cmake -DDIR=<directory> -DSTAMP=<file name> -P resetcapture.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
file(WRITE "${DIR}/${STAMP}" "reset by capture_reset\n")
