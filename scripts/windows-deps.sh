#!/usr/bin/env bash
# Cross-builds the Windows DLL's dependencies, static, from Debian's own
# source packages (libpng1.6, libjpeg-turbo; zlib comes as libz-mingw-w64-dev)
# into build/windows-deps, once: a later run finds them there.
#   scripts/windows-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$PWD/build/windows-deps
[ -f "$prefix/lib/libpng.a" ] && [ -f "$prefix/lib/libjpeg.a" ] && exit 0
work=$PWD/build/windows-deps-src
mkdir -p "$work" "$prefix"
toolchain=$PWD/cmake/windows/i686-w64-mingw32.cmake

# The source packages: a deb-src entry for the main suite for as long as it
# takes, with the URI and keyring of the machine's own entry.
if ! ls "$work"/libpng1.6-*/CMakeLists.txt >/dev/null 2>&1 || ! ls "$work"/libjpeg-turbo-*/CMakeLists.txt >/dev/null 2>&1; then
  list=/etc/apt/sources.list.d/dibload-deb-src.sources
  cat > "$list" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  trap 'rm -f "$list"; apt-get update -qq' EXIT
  apt-get update -qq
  (cd "$work" && apt-get source -qq libpng1.6 libjpeg-turbo)
  rm -f "$list"
  trap - EXIT
  apt-get update -qq
fi

png=$(ls -d "$work"/libpng1.6-*/ | head -1)
jpeg=$(ls -d "$work"/libjpeg-turbo-*/ | head -1)
cmake -S "$jpeg" -B "$work/jpeg-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
cmake --build "$work/jpeg-build" -j "$(nproc)" >/dev/null
cmake --install "$work/jpeg-build" >/dev/null
cmake -S "$png" -B "$work/png-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_LIBRARY=/usr/i686-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/i686-w64-mingw32/include \
  -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
cmake --build "$work/png-build" -j "$(nproc)" >/dev/null
cmake --install "$work/png-build" >/dev/null
echo "windows-deps: libpng and libjpeg-turbo in $prefix"
