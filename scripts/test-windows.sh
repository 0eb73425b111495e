#!/usr/bin/env bash
# Builds the Windows DLL for 32-bit (preset windows) and 64-bit (preset
# windows64) Windows with mingw-w64 and runs its tests under wine of the same
# width: the DLL loaded with LoadLibrary and called by its exported names, its
# pictures compared with those of the Linux build (run scripts/test.sh first:
# it writes build/default/corpus_pixels.tsv).
#   scripts/test-windows.sh [windows|windows64]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- windows windows64
scripts/setup.sh windows
scripts/windows-deps.sh
jobs=$(nproc)
# wine runs a test program a core; more at once than eight only queue.
tests=$(( jobs < 8 ? jobs : 8 ))
for preset in "$@"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$tests"
done
if [ -f build/windows/dibload.dll ] && [ -f build/windows64/dibload.dll ]; then
  cmake/windows/compare_exports.sh build/windows/dibload.dll build/windows64/dibload.dll
fi
