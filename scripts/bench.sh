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
echo "== an image's facts on 20,000 x 20,000 pictures, beside libpng, libjpeg and giflib reading the same headers"
build/bench/bench/facts_bench
large=build/bench/large_24bit.bmp
[ -f "$large" ] || build/bench/bench/make_large_bmp "$large"
echo "== dibload bench $large (8000 x 6000, 24 bits)"
build/bench/dibload bench "$large" --repeat 10
echo "== dibload bench $large --memory"
build/bench/dibload bench "$large" --memory --repeat 10
echo "== the colour quantiser on the bundled photographs, beside pngquant and ImageMagick"
build/bench/bench/quantize_quality tests/data/corpus/photos/*.png
# Large PNGs made from a bundled photograph with ImageMagick: RGB and palette.
magick=$(command -v convert-im6.q16 || command -v convert)
rgb=build/bench/large_rgb.png
palette=build/bench/large_palette.png
[ -f "$rgb" ] || "$magick" tests/data/corpus/photos/harvesters.png -resize '6000x4000!' -depth 8 "png24:$rgb"
[ -f "$palette" ] || "$magick" "$rgb" +dither -colors 256 "png8:$palette"
for png in "$rgb" "$palette"; do
  echo "== dibload bench $png --memory, beside libpng alone"
  build/bench/dibload bench "$png" --memory --repeat 10 | grep decode
  build/bench/bench/png_floor "$png" 10
done
# A large JPEG from the same photograph: dibload's reader beside libjpeg alone
# and beside djpeg writing a BMP, in the same run.
jpeg=build/bench/large.jpg
[ -f "$jpeg" ] || "$magick" "$rgb" -quality 90 "$jpeg"
echo "== dibload bench $jpeg --memory, beside libjpeg alone and djpeg -bmp"
build/bench/dibload bench "$jpeg" --memory --repeat 10 | grep decode
build/bench/bench/jpeg_floor "$jpeg" 10
for i in 1 2 3 4 5; do
  start=$(date +%s%N); djpeg -bmp -outfile /dev/null "$jpeg"; end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
done | sort -n | awk '{ v[NR] = $1 } END { printf "djpeg -bmp median ms: %.3f\n", v[int((NR + 1) / 2)] / 1000 }'
# A large photographic GIF (256 colours, diffused, so that the LZW table
# fills often): TGif beside giflib, in the same run.
gif=build/bench/large.gif
[ -f "$gif" ] || "$magick" "$rgb" -resize '4000x3000!' -colors 256 "$gif"
echo "== dibload bench $gif --memory, beside giflib"
build/bench/dibload bench "$gif" --memory --repeat 10 | grep decode
build/bench/bench/gif_floor "$gif" 10
