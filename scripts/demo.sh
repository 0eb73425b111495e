#!/usr/bin/env bash
# Builds the library and its command-line tool, then loads a few bundled
# sample images, from a file and from memory, and writes each out at every
# depth that can be asked for, as BMP and PNG, into out/samples/. It builds
# in build/demo, so that the test presets' folders stay as they were.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target dibload-cli
tool=build/demo/dibload
samples=tests/data/corpus/bmp
out=out/samples
mkdir -p "$out"
for name in shira_bird8 gen_pal8_rose gen_pal4_bird gen_pal1_rose gen_rle8_bird gen_rgb24_topdown_rose rgb16-565; do
  for bits in 24 8 4 1 0; do
    "$tool" convert "$samples/$name.bmp" "$out/$name-$bits.png" --bits "$bits" --quiet
    "$tool" convert "$samples/$name.bmp" "$out/$name-$bits.bmp" --bits "$bits" --memory --quiet
  done
done
echo "Wrote $(ls "$out" | wc -l) images to $out/"
