#!/usr/bin/env bash
# Builds the fuzz targets and runs one for a while from its seed corpus:
#   scripts/fuzz.sh [bmp|png|jpeg] [seconds]      (default: bmp, 60 s)
# Findings land in build/fuzz/findings/; a crash that it finds belongs in
# tests/regressions/, named after its fault.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${1:-bmp}
seconds=${2:-60}
case "$format" in
  bmp|png|jpeg) ;;
  *) echo "fuzz: unknown target $format (bmp, png, jpeg)" >&2; exit 2 ;;
esac
scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p "build/fuzz/corpus-$format" build/fuzz/findings
"build/fuzz/fuzz/load_${format}_memory_fuzz" "build/fuzz/corpus-$format" "fuzz/corpus/load_${format}_memory" \
  "tests/data/corpus/$format" -dict="fuzz/$format.dict" -rss_limit_mb=2048 -max_total_time="$seconds" \
  -artifact_prefix=build/fuzz/findings/ -print_final_stats=1
