#!/usr/bin/env bash
# Builds in release mode and runs the benchmarks: the toolkit beside memcpy,
# `dibload bench` on a large 24-bit BMP beside a plain read of the file, and
# the quantiser beside pngquant and ImageMagick.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
build/bench/bench/toolkit_bench --benchmark_counters_tabular=true
large=build/bench/large_24bit.bmp
[ -f "$large" ] || build/bench/bench/make_large_bmp "$large"
echo "== dibload bench $large (8000 x 6000, 24 bits)"
build/bench/dibload bench "$large" --repeat 10
echo "== dibload bench $large --memory"
build/bench/dibload bench "$large" --memory --repeat 10
echo "== the colour quantiser on the bundled photographs, beside pngquant and ImageMagick"
build/bench/bench/quantize_quality tests/data/corpus/photos/*.png
