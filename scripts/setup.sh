#!/usr/bin/env bash
# Installs what a job needs from Debian's packages, when it is missing.
#   scripts/setup.sh [build|test|fuzz|bench]...   (default: test)
# build: the library and the tool; test: and the test suites (with the
# reference decoders that they compare with); fuzz: clang and libFuzzer;
# bench: Google Benchmark and the programs the benchmarks compare with.
# Run as root it installs; otherwise it only says what is missing.
set -euo pipefail

build=(cmake make g++ pkg-config libpng-dev zlib1g-dev libjpeg62-turbo-dev)
test=("${build[@]}" libgtest-dev libgmock-dev
      libgif-dev)            # test oracle only: a reference GIF decoder
fuzz=("${build[@]}" clang
      libclang-rt-dev)       # libFuzzer and the sanitizer runtimes of the default clang
bench=("${build[@]}" libbenchmark-dev libgif-dev pngquant imagemagick libjpeg-turbo-progs)

packages=()
[ $# -eq 0 ] && set -- test
for job in "$@"; do
  case "$job" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) echo "setup: unknown job $job (build, test, fuzz, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for package in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"
