#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One entry point for everything: installs missing Debian packages, configures,
# builds into build/ (build-asan/, build-tsan/, build-fuzz/ for the checked builds)
# and runs what was asked for.
#   ./build.sh demo    the demo table against the embedded emulator
#   ./build.sh test    the whole test suite
#   ./build.sh asan    the whole suite under AddressSanitizer + UBSan + LeakSanitizer, against
#                      the worker base stand-in reduced to the delivered interface and its
#                      listed extensions (VAVIRADUR_MINIMAL_BASE)
#   ./build.sh tsan    the concurrency tests under ThreadSanitizer
#   ./build.sh fuzz    each libFuzzer target for a bounded time (FUZZ_SECONDS, default 60)
#   ./build.sh soak    the long soak test
#   ./build.sh bench   the benchmarks
#   ./build.sh build   configure and build only
#   ./build.sh windows the 32-bit Windows DLLs, CLI, emulator and tests (MinGW-w64) into
#                      build-win32/, the whole suite under Wine, the two zips
#                      (build-win32/VAViradur-<version>-win32-sdk.zip for hosts,
#                      build-win32/VAViradur-<version>-win32-tools.zip). The cross toolchain
#                      (Qt, OpenSSL, libcurl from Debian's sources) is built once into
#                      $VAVIRADUR_WIN32_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/vaviradur-win32).
set -euo pipefail
cd "$(dirname "$0")"

packages=(cmake ninja-build pkg-config g++ qtbase5-dev libssl-dev libcpp-httplib-dev libcurl4-openssl-dev help2man zlib1g-dev)
case "${1:-test}" in
  asan|tsan|fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
  bench) packages+=(libbenchmark-dev gnuplot-nox) ;;
  windows) packages+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
                      mingw-w64-i686-dev libz-mingw-w64-dev wine wine32:i386 dpkg-dev make perl patch) ;;
esac

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

jobs=$(nproc 2>/dev/null || echo 2)

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

if [ "${1:-test}" = windows ]; then
  # wine32 is an i386 package.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture for wine32"
    if [ "$(id -u)" -ne 0 ]; then sudo dpkg --add-architecture i386; else dpkg --add-architecture i386; fi
  fi
fi
install_missing "${packages[@]}"

case "${1:-test}" in
  build)
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ;;
  demo)
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ./build/tools/cli/vaviradur demo
    ;;
  test)
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ctest --test-dir build --output-on-failure -j "$jobs" -LE soak
    ;;
  asan)
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
      -DVAVIRADUR_SANITIZE=address -DVAVIRADUR_MINIMAL_BASE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE soak
    ;;
  tsan)
    configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
      -DVAVIRADUR_SANITIZE=thread
    # Each test sets its own TSAN_OPTIONS (tests/CMakeLists.txt): suppressions, halt_on_error.
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
    ;;
  fuzz)
    # Coverage from -fsanitize=fuzzer-no-link on everything, AddressSanitizer and UBSan
    # as in the asan build; libFuzzer itself is linked into the fuzz/ targets only.
    configure_and_build build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DCMAKE_CXX_COMPILER=clang++-14 -DBUILD_TESTING=OFF -DVAVIRADUR_BUILD_FUZZ=ON -DVAVIRADUR_SANITIZE=address
    # New inputs go to build-fuzz/corpus/<target>; the committed seeds are only read.
    # Leak stacks are unwound in full: Qt has no frame pointers, and the suppressions in
    # tests/lsan.supp name Qt functions below them.
    # A finding is written to build-fuzz/findings/ and fails the run after all targets ran.
    failed=()
    mkdir -p build-fuzz/findings
    for target in build-fuzz/fuzz/fuzz_*; do
      [ -f "$target" ] && [ -x "$target" ] || continue
      name=$(basename "$target")
      mkdir -p "build-fuzz/corpus/$name"
      case $name in fuzz_emulator_*) dict=fuzz/dict/emulator.dict ;; *reply) dict=fuzz/dict/reply.dict ;; fuzz_replylimits) dict=fuzz/dict/replylimits.dict ;;
        fuzz_endpoint) dict=fuzz/dict/endpoint.dict ;; fuzz_headerintake|fuzz_qtreplylimits) dict=fuzz/dict/headers.dict ;; fuzz_sign_*) dict=fuzz/dict/signing.dict ;;
        fuzz_batchlines|fuzz_resumelog|fuzz_keyfile|fuzz_profile) dict=fuzz/dict/readers.dict ;; *) dict=fuzz/dict/logtext.dict ;; esac
      echo "== $name"
      LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$target" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -print_final_stats=1 \
        -dict="$dict" -artifact_prefix="build-fuzz/findings/$name-" \
        "build-fuzz/corpus/$name" "fuzz/corpus/$name" || failed+=("$name")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "findings in: ${failed[*]} (inputs in build-fuzz/findings/)" >&2
      exit 1
    fi
    ;;
  soak)
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ctest --test-dir build --output-on-failure -L soak
    ;;
  bench)
    # BENCH_CALLS calls of each kind (default 1000); BENCH_BUILD_DIR the build directory
    # (default build-bench: a Release build of its own, apart from the test build).
    # Raw results go to <build>/bench/results; the report to bench/RESULTS.md and bench/latency.png.
    dir=${BENCH_BUILD_DIR:-build-bench}
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Release -DVAVIRADUR_BUILD_BENCH=ON
    results="$dir/bench/results"
    rm -rf "$results"
    mkdir -p "$results"
    status=0
    for transport in curl qt; do
      "$dir/bench/bench_calls" --transport="$transport" --calls="${BENCH_CALLS:-1000}" --out="$results" || status=1
    done
    "$dir/bench/bench_signing" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
      --benchmark_out="$results/signing.json" --benchmark_out_format=json || status=1
    gnuplot -e "dir='$results'; out='bench/latency.png'" bench/latency.gp || status=1
    "$dir/bench/bench_report" "$results" bench/RESULTS.md latency.png || status=1
    # vaviradur batch at the service's pace (BENCH_BATCH_LINES, default 1000), a long
    # batch at zero latency (BENCH_BATCH_LONG_LINES, default 100000) and checks one at a
    # time beside a kept-alive client (BENCH_BATCH_SEQUENTIAL_LINES, default 4000): bench/BATCH.md.
    # bench_batch --only-sequential runs the last alone.
    "$dir/bench/bench_batch" --cli "$dir/tools/cli/vaviradur" --out bench/BATCH.md \
      --lines "${BENCH_BATCH_LINES:-1000}" --long-lines "${BENCH_BATCH_LONG_LINES:-100000}" \
      --sequential-lines "${BENCH_BATCH_SEQUENTIAL_LINES:-4000}" || status=1
    echo "report: bench/RESULTS.md, bench/latency.png, bench/BATCH.md; raw results: $results"
    exit $status
    ;;
  windows)
    # Source packages need a deb-src entry; one is added only when the system has none.
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo cmake/windows/debsrc.sh
    deps=$(cmake/windows/toolchain.sh | tail -n 1)
    configure_and_build build-win32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows/mingw-i686.cmake" -DVAVIRADUR_WIN32_PREFIX="$deps"
    rm -f build-win32/VAViradur-*-win32*.zip
    (cd build-win32 && cpack -G ZIP -D VAV_ZIP=sdk >/dev/null && cpack -G ZIP -D VAV_ZIP=tools >/dev/null)
    cmake/windows/wine.sh build-win32 "$deps" \
      ctest --test-dir build-win32 --output-on-failure -j "$jobs" -LE soak
    echo "host SDK: $(ls build-win32/VAViradur-*-win32-sdk.zip)"
    echo "tools:    $(ls build-win32/VAViradur-*-win32-tools.zip)"
    # A dependency built from another version than the system's is said again at the end.
    if [ -s "$deps/FALLBACK" ]; then
      echo "WARNING: the zips carry other dependency versions than the system's:" >&2
      cat "$deps/FALLBACK" >&2
    fi
    ;;
  *)
    echo "usage: $0 [demo|test|asan|tsan|fuzz|soak|bench|build|windows]" >&2
    exit 2
    ;;
esac
