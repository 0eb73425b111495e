#!/usr/bin/env bash
# Builds in release mode and runs the benchmarks: the toolkit beside memcpy,
# `dibload bench` on a large 24-bit BMP beside a plain read of the file, and
# the quantiser beside libimagequant and pngquant.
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
# Large PNGs made from a bundled photograph with ImageMagick: RGB and palette.
magick=$(command -v convert-im6.q16 || command -v convert)
# For the quantiser: a screen of anti-aliased text, a smooth gradient and a
# 6.8-megapixel photograph, made here (not kept in the tree).
shot=build/bench/screenshot.png
gradient=build/bench/gradient.png
photo=build/bench/photo_6.8mp.png
[ -f "$shot" ] || "$magick" -size 1280x800 xc:'#f3f3f3' -fill '#2b579a' -draw 'rectangle 0,0 1279,36' \
  -font DejaVu-Sans -pointsize 15 -fill white -annotate +14+24 'Document - Editor    File  Edit  View  Insert  Help' \
  -fill white -stroke '#c8c8c8' -draw 'rectangle 200,100 1080,780' -stroke none \
  -font DejaVu-Serif-Bold -pointsize 28 -fill black -annotate +240+160 'The quarterly report on anti-aliased text' \
  -font DejaVu-Sans -pointsize 14 -fill '#222222' -annotate +240+200 'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do' \
  -fill '#0b5cad' -annotate +240+276 'https://example.org/a/link/that/is/blue' -fill '#b00020' -annotate +240+306 'Warning: 0123456789' \
  -fill '#dfe8f5' -draw 'rectangle 240,390 1040,560' -fill '#1f3864' -font DejaVu-Sans-Mono -pointsize 13 \
  -annotate +255+415 'int main(int argc, char** argv) {' -fill '#4caf50' -draw 'circle 300,640 340,640' \
  -fill '#9c27b0' -draw 'roundrectangle 500,600 700,680 12,12' -stroke '#2196f3' -strokewidth 3 -fill none \
  -draw 'polyline 740,680 800,610 860,650 920,600 1000,660' -alpha off -depth 8 "png24:$shot"
[ -f "$gradient" ] || "$magick" -size 1024x768 radial-gradient:'#fff2c0'-'#102a60' \
  \( -size 768x1024 gradient:'#ff4060'-'#2080ff' -rotate 90 \) -compose blend -define compose:args=35 -composite \
  -depth 8 "png24:$gradient"
[ -f "$photo" ] || "$magick" tests/data/corpus/photos/harvesters.png -resize '3020x2250!' -depth 8 "png24:$photo"
echo "== the colour quantiser beside libimagequant (in the process) and pngquant (as programs)"
build/bench/bench/quantize_quality --tool build/bench/dibload tests/data/corpus/photos/*.png "$shot" "$gradient" "$photo"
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
