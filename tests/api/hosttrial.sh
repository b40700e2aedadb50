#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The host trial: builds tests/api/hosttrial from the unpacked SDK with the README's
# "Windows host" commands, starts the tools zip's emulator under Wine, and runs the host
# there with nothing but the SDK's bin/ and the host's own folder on its DLL path.
#   hosttrial.sh SOURCE SDK TOOLS KIT WORK
# KIT stands for the host's Qt 5 MinGW kit (the cross prefix here).
set -euo pipefail
source=$1 sdk=$2 tools=$3 kit=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
windows() { printf 'Z:%s' "${1//\//\\}"; }

# As the README has them.
cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$sdk/lib/cmake/VAViradur/mingw-i686.cmake" -DVAVIRADUR_WIN32_PREFIX="$kit"
cmake --build "$work/build"
cp "$kit/bin/Qt5Core.dll" "$kit/bin/Qt5Network.dll" "$work/build/"
for dll in libstdc++-6.dll libgcc_s_dw2-1.dll; do
  cp "$(i686-w64-mingw32-g++-posix -print-file-name=$dll)" "$work/build/"
done

# The emulator from the tools zip, which finds its DLLs beside it.
WINEPATH= wine "$tools/bin/vaviradur-emulator.exe" --https-port 0 --ca-out "$(windows "$work/ca.pem")" \
  > "$work/emulator.out" 2>&1 &
emulator=$!
trap 'kill $emulator 2>/dev/null || true; wait $emulator 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  grep -q '^running' "$work/emulator.out" && break
  kill -0 $emulator 2>/dev/null || { cat "$work/emulator.out" >&2; echo "the emulator did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q '^running' "$work/emulator.out" || { cat "$work/emulator.out" >&2; echo "the emulator did not start in time" >&2; exit 1; }
host=$(sed -n 's/^cloud-host: *//p' "$work/emulator.out" | tr -d '\r')

status=0
(cd "$work/build" && WINEPATH="$(windows "$sdk/bin")" wine ./hosttrial.exe "$host" "$(windows "$work/ca.pem")") \
  > "$work/host.out" 2> "$work/host.err" || status=$?
cat "$work/host.out" "$work/host.err"
[ $status -eq 0 ] || { echo "the host failed ($status)" >&2; exit 1; }
# The library's log lines reached the host's own sink.
grep -q '^log 6: ' "$work/host.err" || { echo "no log line reached the host's sink" >&2; exit 1; }
echo "host trial passed"
