#!/usr/bin/env bash
# Builds the fuzz targets and runs one for a while from its seed corpus:
#   scripts/fuzz.sh [bmp|png|jpeg|gif|gif-scan|facts|any|toolkit|shapes] [seconds]   (default: bmp, 60 s)
# `any` is every load at once (the load its first bytes call for, from a file
# and from memory, at every depth, with stops and the caller's palette);
# `toolkit` is fuzzer-made blocks through every toolkit operation; `shapes`
# is well-formed blocks of every small shape through the reductions, both
# 1-bit kernels and the rectangle copy, each result checked against another.
# Findings land in build/fuzz/findings/; a crash that it finds belongs in
# tests/regressions/, named after its fault.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${1:-bmp}
seconds=${2:-60}
extra=()
case "$format" in
  bmp|png|jpeg|gif) target="load_${format}_memory"; data=("tests/data/corpus/$format"); dict="fuzz/$format.dict" ;;
  gif-scan) target=scan_gif_memory; data=(tests/data/corpus/gif); dict=fuzz/gif.dict ;;
  any)
    target=load_any; dict=fuzz/any.dict
    data=(tests/data/corpus/bmp tests/data/corpus/png tests/data/corpus/jpeg tests/data/corpus/gif)
    # Two loads a run and the reductions: small inputs keep it quick.
    extra=(-max_len=16384) ;;
  facts) target=image_facts_memory; data=(tests/data/corpus); dict=fuzz/facts.dict ;;
  toolkit) target=toolkit; data=(); dict=fuzz/toolkit.dict ;;
  shapes) target=toolkit_shapes; data=(); dict= ;;
  *) echo "fuzz: unknown target $format (bmp, png, jpeg, gif, gif-scan, facts, any, toolkit, shapes)" >&2; exit 2 ;;
esac
scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p "build/fuzz/corpus-$format" build/fuzz/findings
"build/fuzz/fuzz/${target}_fuzz" "build/fuzz/corpus-$format" "fuzz/corpus/$target" "${data[@]}" ${dict:+"-dict=$dict"} \
  -rss_limit_mb=2048 -max_total_time="$seconds" -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 "${extra[@]}"
