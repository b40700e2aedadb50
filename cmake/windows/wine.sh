#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with the environment of the Windows build under Wine:
#   cmake/windows/wine.sh BUILD_DIR DEPS_PREFIX COMMAND...
# A private Wine prefix in BUILD_DIR/wineprefix (made on first use: no display, Wine's
# own debug output off, QT_FORCE_STDERR_LOGGING set inside it so QtTest writes to
# standard error), WINEPATH listing the Qt and dependency DLLs, the MinGW runtime and
# the build's own DLL folders. The prefix's wineserver is started before COMMAND with
# no inherited pipes (a server started by the first test would hold that test's output
# open) and ended after it with `wineserver -k` of that prefix.
set -euo pipefail
build=$(cd "$1" && pwd)
deps=$2
shift 2

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEARCH=win32
# No Mono or Gecko installers at start-up: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# Wine maps Windows file names to Unix ones in the Unix locale's character set: UTF-8,
# so that every name can be mapped.
export LC_ALL=C.UTF-8

windir() { printf 'Z:%s' "${1//\//\\}"; }
paths=("$deps/bin" /usr/lib/gcc/i686-w64-mingw32/12-posix /usr/i686-w64-mingw32/lib)
# The build's own DLL folders; not the unpacked package or other copies the tests make.
while IFS= read -r dir; do paths+=("$dir"); done < <(find "$build" \( -name wineprefix -o -name '*-check' -o -name _CPack_Packages -o -name runtime-stripped \) -prune \
  -o -name '*.dll' -printf '%h\n' | sort -u)
WINEPATH=""
for dir in "${paths[@]}"; do WINEPATH+="${WINEPATH:+;}$(windir "$dir")"; done
export WINEPATH

if [ ! -f "$WINEPREFIX/.ready" ]; then
  echo "Making the Wine prefix $WINEPREFIX" >&2
  rm -rf "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  wine reg add 'HKCU\Environment' /v QT_FORCE_STDERR_LOGGING /d 1 /f </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.ready"
fi

wineserver -p </dev/null >/dev/null 2>&1
# The prefix's server ends with this script, also when it is stopped.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM
wine wineboot </dev/null >/dev/null 2>&1
"$@"
