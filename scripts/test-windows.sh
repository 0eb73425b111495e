#!/usr/bin/env bash
# Builds the 32-bit Windows DLL with mingw-w64 and runs its tests under wine:
# the DLL loaded with LoadLibrary and called by its exported names, its
# pictures compared with those of the Linux build (run scripts/test.sh first:
# it writes build/default/corpus_pixels.tsv).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh windows
scripts/windows-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows
