#!/usr/bin/env bash
# Builds the fuzz targets and runs LoadBmpMemory's for a while (default 60 s)
# from the seed corpus. Findings land in build/fuzz/findings/; a crash that
# it finds belongs in tests/regressions/, named after its fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/corpus build/fuzz/findings
build/fuzz/fuzz/load_bmp_memory_fuzz build/fuzz/corpus fuzz/corpus/load_bmp_memory tests/data/corpus/bmp \
  -dict=fuzz/bmp.dict -rss_limit_mb=2048 -max_total_time="$seconds" -artifact_prefix=build/fuzz/findings/ \
  -print_final_stats=1
