#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages, when it is
# missing. Run as root it installs; otherwise it only says what is missing.
set -euo pipefail

packages=(
  cmake make g++ clang pkg-config
  libpng-dev zlib1g-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgif-dev            # test oracle only: a reference GIF decoder
  libclang-rt-14-dev    # libFuzzer and the sanitizer runtimes for clang
)

missing=()
for package in "${packages[@]}"; do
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
