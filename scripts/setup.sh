#!/usr/bin/env bash
# Installs what a job needs from Debian's packages, when it is missing.
#   scripts/setup.sh [build|test|fuzz|bench|windows]...   (default: test)
# build: the library and the tool; test: and the test suites (with the
# reference decoders that they compare with); fuzz: clang and libFuzzer;
# bench: Google Benchmark and the programs the benchmarks compare with;
# windows: mingw-w64 for the 32- and 64-bit DLLs, what cross-builds their
# dependencies from Debian's source packages, wine (32- and 64-bit) for their
# tests, and what makes and checks the package (llvm-dlltool for the import
# library that MSVC links, clang and lld-link to link a program with it, zip).
# Run as root it installs; otherwise it only says what is missing.
set -euo pipefail

build=(cmake make g++ pkg-config libpng-dev zlib1g-dev libjpeg62-turbo-dev)
test=("${build[@]}" libgtest-dev libgmock-dev
      libgif-dev)            # test oracle only: a reference GIF decoder
fuzz=("${build[@]}" clang
      libclang-rt-dev)       # libFuzzer and the sanitizer runtimes of the default clang
bench=("${build[@]}" libbenchmark-dev libgif-dev pngquant imagemagick libjpeg-turbo-progs
       libimagequant-dev      # linked by bench/quantize_quality only
       libspng-dev)           # bench only: a second PNG decoder to compare with
windows=(cmake make dpkg-dev nasm
         g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
         g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
         wine wine32:i386 wine64 llvm clang lld zip unzip)

packages=()
[ $# -eq 0 ] && set -- test
for job in "$@"; do
  case "$job" in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    windows) packages+=("${windows[@]}") ;;
    *) echo "setup: unknown job $job (build, test, fuzz, bench, windows)" >&2; exit 2 ;;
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
# wine32 is an i386 package.
case " ${missing[*]} " in *":i386 "*) dpkg --add-architecture i386 ;; esac
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"
