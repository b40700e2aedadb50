# SPDX-License-Identifier: MIT
# Empties the suite's capture directory: cmake -DDIR=<directory> -P resetcapture.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
