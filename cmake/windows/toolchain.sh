#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit Windows dependencies (OpenSSL 3, Qt 5 qtbase, libcurl, cpp-httplib's
# header) from Debian's source packages with MinGW-w64 i686 (posix threads).
#
# The result goes to $VAVIRADUR_WIN32_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/vaviradur-win32)
# in a folder named after a hash of the source versions actually built, the compiler
# version and the recipe number below, so a change of either builds a new prefix and an
# existing one is reused. A prefix of the versions the system has is reused at once;
# otherwise the sources are fetched again (the wanted versions first), so a version the
# archive did not serve last time is tried again on every run.
# When it has to build another version than the system's, it says so loudly and records
# it in the prefix's VERSIONS file, which the package carries.
# OpenSSL reads no configuration file on its own, and its compiled-in directories
# (OPENSSLDIR, ENGINESDIR, MODULESDIR) lie under the Windows program files folder, which
# an ordinary user cannot write to.
# Prints the prefix on its last line of standard output.
#
# Needs: the MinGW-w64 i686 posix compilers, dpkg-dev, cmake, ninja, make, perl, and a
# deb-src entry for the system's Debian suites (build.sh windows sees to all of it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
cache=${VAVIRADUR_WIN32_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vaviradur-win32}
host=i686-w64-mingw32

# Source package and version of what the native build uses, so both sides agree.
srcpkg() { dpkg-query -W -f='${source:Package}=${source:Version}' "$1"; }
sources=("$(srcpkg libssl-dev)" "$(srcpkg qtbase5-dev)" "$(srcpkg libcurl4-openssl-dev)"
         "$(srcpkg libcpp-httplib-dev)")
compiler=$($host-g++-posix -dumpfullversion)
# Raise when the recipe below changes what it builds.
recipe=4
keyof() { printf '%s\n' "$@" "gcc=$compiler" "recipe=$recipe" | sha256sum | cut -c1-16; }
log() { echo "[win32 toolchain] $*" >&2; }

# One build of the toolchain at a time; a second run waits and then reuses it.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# Says which versions differ from the system's, loudly; nothing when none does.
warn_fallback() {
  [ -s "$1/FALLBACK" ] || return 0
  log "######## WARNING ########"
  while IFS= read -r line; do log "  $line"; done < "$1/FALLBACK"
  log "  (recorded in the package's VERSIONS.txt; the next run tries the wanted version again)"
  log "#########################"
}
reuse() {
  local dir
  dir=$(cd "$1" && pwd -P)
  log "reusing $dir"
  warn_fallback "$dir"
  remember_wanted "$dir"
  echo "$dir"
  exit 0
}
# A prefix of the wanted versions (from Debian's source or only its upstream tarball) is
# found by the wanted key from then on, without fetching; one of older versions is not,
# so the next run tries the wanted ones again.
remember_wanted() {
  if [ -n "${wanted:-}" ] && [ "$1" != "$wanted" ] && [ ! -s "$1/FALLBACK" ]; then
    ln -sfn "$(basename "$1")" "$wanted"
  fi
}

wanted="$cache/$(keyof "${sources[@]}")"
[ -f "$wanted/.complete" ] && reuse "$wanted"

work="$cache/work-$$"
rm -rf "$work"
mkdir -p "$work/bin"
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# The unsuffixed compiler names resolve to the posix-thread variants for every build below.
for tool in gcc g++ c++ cpp; do ln -sf "/usr/bin/$host-$tool-posix" "$work/bin/$host-$tool"; done
export PATH="$work/bin:$PATH"

# The installed version first; when the archive no longer serves its source (a security
# update's source can be missing from a mirror), the newest one that it does serve. When
# only the upstream tarball of a version is served (its Debian files missing), that
# tarball, checked by apt like every source file, is built without Debian's patches.
fetch_source() {
  local name=${1%%=*} want=${1#*=} v upstream tarball
  local versions
  versions=$( { echo "$want"; apt-cache showsrc "$name" | sed -n 's/^Version: //p' \
              | sort -u | sort -r -V; } | awk '!seen[$0]++')
  for v in $versions; do
    if ( cd "$work" && apt-get source -qq "$name=$v" ) >>"$work/sources.log" 2>&1; then
      fetched+=("$name=$v")
      [ "$v" = "$want" ] || fallback+=("$name: wanted $want (the system's), built $v: its source was not served")
      return 0
    fi
    upstream=${v#*:}
    upstream=${upstream%-*}
    tarball=$(find "$work" -maxdepth 1 -name "${name}_${upstream}.orig.tar.*" ! -name '*.asc' | head -n1)
    if [ -n "$tarball" ] && [ ! -d "$work/$name-$upstream" ] && tar -xf "$tarball" -C "$work"; then
      log "source $name=$v: only its upstream tarball is served; building that without Debian's patches"
      fetched+=("$name=$v (upstream source)")
      [ "$v" = "$want" ] || fallback+=("$name: wanted $want (the system's), built $v (upstream source): its source was not served")
      return 0
    fi
    log "source $name=$v not served, trying the next version"
  done
  log "no source of $name could be fetched"
  return 1
}
fetched=()
fallback=()
for s in "${sources[@]}"; do fetch_source "$s"; done
srcdir() { find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1; }

# Keyed by what is built.
prefix="$cache/$(keyof "${fetched[@]}")"
[ -f "$prefix/.complete" ] && reuse "$prefix"
log "building into $prefix (${fetched[*]}, gcc $compiler)"
rm -rf "$prefix"
mkdir -p "$prefix"

# OpenSSL: Debian's pic patch adds ELF GOT relocations to the x86 assembly, which COFF
# cannot hold; take it back out. No configuration file is loaded unless a program asks
# for one (no-autoload-config). The compiled-in directories are Windows paths under
# "C:\Program Files", which only an administrator can write to, as Windows builds of
# OpenSSL commonly have them; given to make for the build only, so that the install
# still goes to the prefix.
ssldirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
         ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
         MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
(
  cd "$(srcdir openssl)"
  if [ -f debian/patches/pic.patch ]; then patch -R -p1 -s < debian/patches/pic.patch; fi
  ./Configure mingw shared no-tests no-autoload-config --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib
  make -j"$jobs" "${ssldirs[@]}"
  make install_sw
) > "$work/openssl.log" 2>&1 || { tail -n 40 "$work/openssl.log" >&2; exit 1; }
log "OpenSSL done ($((SECONDS - start)) s)"

# Qt: Core, Network, Test and the other modules that need no GUI. MAKEFLAGS also
# parallelises configure's own qmake build.
(
  mkdir -p "$work/qt-build" && cd "$work/qt-build"
  export MAKEFLAGS=-j$jobs
  "$(srcdir qtbase-opensource-src)/configure" -prefix "$prefix" \
    -xplatform win32-g++ -device-option CROSS_COMPILE=$host- \
    -release -shared -opensource -confirm-license -nomake examples -nomake tests \
    -no-opengl -no-dbus -no-gui -no-widgets -qt-zlib -qt-pcre -no-icu \
    -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql -no-sql-db2 -no-sql-ibase -no-sql-oci -no-sql-tds \
    -openssl-linked OPENSSL_INCDIR="$prefix/include" OPENSSL_LIBDIR="$prefix/lib" \
    OPENSSL_LIBS="-lssl -lcrypto -lws2_32 -lcrypt32"
  make -j"$jobs"
  make install
) > "$work/qt.log" 2>&1 || { tail -n 60 "$work/qt.log" >&2; exit 1; }
log "Qt done ($((SECONDS - start)) s)"

# libcurl: shared, OpenSSL, zlib (Debian's MinGW build of it) for gzip and deflate
# answers, no CA bundle or path compiled in (the library hands curl the trust it takes
# from Qt), no configuration file loaded, libgcc linked in (the host SDK carries no
# libgcc_s_dw2-1.dll).
(
  VAVIRADUR_WIN32_PREFIX="$prefix" cmake -S "$(srcdir curl)" -B "$work/curl-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/mingw-i686.cmake" -DVAVIRADUR_WIN32_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_SHARED_LINKER_FLAGS=-static-libgcc \
    -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
  cmake --build "$work/curl-build" -j "$jobs"
  cmake --install "$work/curl-build"
) > "$work/curl.log" 2>&1 || { tail -n 40 "$work/curl.log" >&2; exit 1; }
log "libcurl done ($((SECONDS - start)) s)"

# cpp-httplib: its one header, used header-only with OpenSSL on Windows.
install -D -m 644 "$(srcdir cpp-httplib)/httplib.h" "$prefix/include/httplib.h"

printf '%s\n' "${fetched[@]}" "gcc=$compiler" > "$prefix/VERSIONS"
: > "$prefix/FALLBACK"
[ ${#fallback[@]} -eq 0 ] || printf '%s\n' "${fallback[@]}" > "$prefix/FALLBACK"
touch "$prefix/.complete"
log "done in $((SECONDS - start)) s"
warn_fallback "$prefix"
remember_wanted "$prefix"
echo "$prefix"
