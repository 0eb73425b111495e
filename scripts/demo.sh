#!/usr/bin/env bash
# Builds the library and its command-line tool, then loads a few bundled
# sample images (BMP, PNG, JPEG and GIF), from a file and from memory, and writes each out at every
# depth that can be asked for, as BMP and PNG, into out/samples/. It builds
# in build/demo, so that the test presets' folders stay as they were.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target dibload-cli
tool=build/demo/dibload
corpus=tests/data/corpus
out=out/samples
mkdir -p "$out"
for sample in bmp/shira_bird8.bmp bmp/gen_pal8_rose.bmp bmp/gen_pal4_bird.bmp bmp/gen_pal1_rose.bmp \
              bmp/gen_rle8_bird.bmp bmp/gen_rgb24_topdown_rose.bmp bmp/rgb16-565.bmp \
              photos/hopper.png png/basi3p04.png jpeg/testorig.jpg jpeg/gen_cmyk_adobe_bird.jpg \
              gif/gen_interlaced_im_bird.gif gif/gen_lct16_rose.gif; do
  name=$(basename "${sample%.*}")
  for bits in 24 8 4 1 0; do
    "$tool" convert "$corpus/$sample" "$out/$name-$bits.png" --bits "$bits" --quiet
    "$tool" convert "$corpus/$sample" "$out/$name-$bits.bmp" --bits "$bits" --memory --quiet
  done
done
echo "Wrote $(ls "$out" | wc -l) images to $out/"
