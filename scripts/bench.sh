#!/usr/bin/env bash
# Builds in release mode and runs the benchmarks: the toolkit beside its
# references, `dibload bench` on a large 24-bit BMP beside a plain read of the
# file, the quantiser beside libimagequant and pngquant, the readers beside
# their libraries alone, and the loads at 24 and 1 bits beside the reader and
# the load at the image's own depth. The large images are made here from a
# bundled photograph (ImageMagick) and never committed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
build/bench/bench/toolkit_bench --benchmark_counters_tabular=true --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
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
# An interlaced one too: the floor reads its passes the way the reader does.
interlaced=build/bench/large_interlaced.png
[ -f "$interlaced" ] || "$magick" "$rgb" -resize '3000x2000!' -interlace PNG "png24:$interlaced"
for png in "$rgb" "$palette" "$interlaced"; do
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
# Loads of every format at 24 bits beside the reader alone (decode median, the
# same run), and at 1 bit beside the same load at the image's own depth (runs
# interleaved, the median of their medians). The BMP is the photograph too.
bmp=build/bench/large_photo.bmp
[ -f "$bmp" ] || "$magick" "$rgb" "bmp3:$bmp"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
load_median() { build/bench/dibload bench "$1" --memory --repeat 7 --bits "$2" | awk '/^load median/ { print $4 }'; }
echo "== a 24-bit load beside the reader alone (the same runs, the median of five runs' medians)"
for image in "$jpeg" "$rgb" "$bmp"; do
  loads=() decodes=()
  for _ in 1 2 3 4 5; do
    out=$(build/bench/dibload bench "$image" --memory --repeat 7)
    loads+=("$(awk '/^load median/ { print $4 }' <<<"$out")")
    decodes+=("$(awk '/^decode median/ { print $4 }' <<<"$out")")
  done
  load=$(printf '%s\n' "${loads[@]}" | median)
  decode=$(printf '%s\n' "${decodes[@]}" | median)
  awk -v name="$image" -v l="$load" -v d="$decode" \
    'BEGIN { printf "%s: load %.1f ms, reader %.1f ms, ratio %.2f\n", name, l, d, l / d }'
done
echo "== a load at 1 bit beside the same load at the image's own depth (seven interleaved pairs)"
for image in "$jpeg" "$rgb" "$bmp" "$palette" "$gif"; do
  own=24
  case "$image" in "$palette" | "$gif") own=8 ;; esac
  ones=() owns=() ratios=()
  for _ in 1 2 3 4 5 6 7; do
    a=$(load_median "$image" 1)
    b=$(load_median "$image" "$own")
    ones+=("$a") owns+=("$b") ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')")
  done
  one=$(printf '%s\n' "${ones[@]}" | median)
  mine=$(printf '%s\n' "${owns[@]}" | median)
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
  awk -v name="$image" -v one="$one" -v own="$mine" -v bits="$own" -v r="$ratio" \
    'BEGIN { printf "%s: 1 bit %.1f ms, %d bits %.1f ms, median ratio of the pairs %.2f\n", name, one, bits, own, r }'
done
echo "== the PNG reader beside libspng on the small PNGs of the corpus, from memory"
build/bench/bench/png_small 21 tests/data/corpus/png/*.png
echo "== TGif beside giflib on five shapes of a photograph's GIF"
build/bench/bench/gif_shapes tests/data/corpus/photos/harvesters.png 21
