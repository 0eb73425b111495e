#!/usr/bin/env bash
# Makes the Windows package of each built architecture: a folder
# build/package/dibload-<version>-windows-<x86|x64> (cmake --install of the
# preset's build) and a zip of it beside. Run after building the presets
# (scripts/test-windows.sh does both).
#   scripts/package-windows.sh [windows|windows64]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- windows windows64
mkdir -p build/package
for preset in "$@"; do
  case "$preset" in windows) arch=x86 ;; windows64) arch=x64 ;; *) echo "package-windows: unknown preset $preset" >&2; exit 2 ;; esac
  build=build/$preset
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  name=dibload-$version-windows-$arch
  rm -rf "build/package/$name" "build/package/$name.zip"
  cmake --install "$build" --prefix "build/package/$name" >/dev/null
  (cd build/package && zip -qr "$name.zip" "$name")
  echo "package-windows: build/package/$name and $name.zip"
done
