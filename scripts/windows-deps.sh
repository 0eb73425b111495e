#!/usr/bin/env bash
# Cross-builds the Windows DLL's dependencies (zlib, libpng, libjpeg-turbo)
# and the test suites' GIF oracle (giflib, never in the DLL), static, from
# Debian's own source packages, at exactly the versions of the
# machine's Linux -dev packages (so that the DLL's pictures are the Linux
# library's to the bit), into build/windows-deps/<arch>, once: a later run
# finds them there.
#   scripts/windows-deps.sh [i686|x86_64]...   (default: both)
#
# The sources come through apt, from the entries that the machine's own apt
# configuration already uses for those -dev packages (their URIs, suites and
# keyrings, copied, with Types: deb-src), in a private apt state under
# build/: the machine's configuration is only read, never changed, and no
# step needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -eq 0 ] && set -- i686 x86_64
sources=$root/build/windows-deps/src
mkdir -p "$sources"

# The Linux library's dependencies: the source package and version of each.
linux_dev=(zlib1g-dev libpng-dev libjpeg62-turbo-dev libgif-dev)
declare -A version
for package in "${linux_dev[@]}"; do
  read -r name ver < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package") || {
    echo "windows-deps: $package is not installed (scripts/setup.sh test)" >&2; exit 1; }
  version[$name]=$ver
done
# A source package's tree, once unpacked (with Debian's patches applied):
# build/windows-deps/src/<name>_<version>, and a note of the version built for
# the installed one when the archive no longer serves that (see below).
for name in "${!version[@]}"; do
  note=$sources/$name.built-for-${version[$name]#*:}
  [ -f "$note" ] && version[$name]=$(cat "$note")
done
tree() { echo "$sources/$1_${version[$1]#*:}"; }

fetch_sources() {
  local apt=$sources/apt
  rm -rf "$apt"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  # The entries that carry the -dev packages: found by apt itself (madison
  # gives site and suite, indextargets the file and entry they come from),
  # so that both the deb822 and the one-line form are read as apt reads them.
  local entries
  entries=$(apt-cache madison "${linux_dev[@]}" | awk -F' [|] ' '{ split($3, w, " "); split(w[2], s, "/"); print w[1] "|" s[1] }' | sort -u |
    while IFS='|' read -r site suite; do
      apt-get indextargets --format '$(SITE)|$(RELEASE)|$(SOURCESENTRY)' 'Created-By: Packages' |
        awk -F'|' -v site="$site" -v suite="$suite" '$1 == site && $2 == suite { print $3 }'
    done | sort -u)
  [ -n "$entries" ] || { echo "windows-deps: no apt entry carries ${linux_dev[*]}" >&2; exit 1; }
  local entry file index out=$apt/sources.list.d/deb-src.sources
  : > "$out"
  for entry in $entries; do
    file=${entry%:*} index=${entry##*:}
    case "$file" in
      *.sources)  # the index-th stanza, as it stands, for source packages
        awk -v want="$index" '
          /^#/ { next }
          /^[ \t]*$/ { if (inside) { inside = 0; n++ } ; next }
          { if (!inside) { inside = 1; stanza = n + 1 } }
          stanza == want && inside {
            if ($0 ~ /^Types:/) print "Types: deb-src"; else print }
          END { }' "$file" >> "$out"
        echo >> "$out" ;;
      *)  # the index-th line of a one-line list
        sed -n "${index}p" "$file" | sed -E 's/^[ \t]*deb[ \t]/deb-src /' > "$apt/sources.list.d/deb-src-$RANDOM.list" ;;
    esac
  done
  local options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
                 -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=true")
  # Run as root, apt would download as its own unprivileged user, who cannot
  # write into build/.
  [ "$(id -u)" -eq 0 ] && options+=(-o "APT::Sandbox::User=root")
  apt-get "${options[@]}" -qq update
  # The installed version first. An archive may keep a suite's index but no
  # longer serve an older upload's files (a security suite, a mirror that
  # holds only part of it): then the newest version that it does serve, said
  # plainly (the DLL's test, which compares every corpus picture with the
  # Linux library's, then tells whether that matters).
  local name candidate got
  for name in "${!version[@]}"; do
    [ -d "$(tree "$name")" ] && continue
    got=
    for candidate in "${version[$name]}" $(apt-cache "${options[@]}" showsrc --only-source "$name" |
                                          awk '/^Version:/ { print $2 }' | sort -rV); do
      if (cd "$sources" && apt-get "${options[@]}" -qq --download-only source "$name=$candidate" >/dev/null 2>&1); then
        got=$candidate; break
      fi
    done
    [ -n "$got" ] || { echo "windows-deps: no version of the source package $name can be downloaded" >&2; exit 1; }
    if [ "$got" != "${version[$name]}" ]; then
      echo "windows-deps: WARNING: the source of $name ${version[$name]} (the installed Linux version) cannot be" \
           "downloaded from the machine's archive; building $name $got instead" >&2
      echo "$got" > "$sources/$name.built-for-${version[$name]#*:}"
      version[$name]=$got
    fi
    # apt has checked the files against the archive's signed index; the
    # .dsc's own signature needs keyrings that a build machine lacks.
    (cd "$sources" && dpkg-source --no-check -x "$name"_"${got#*:}".dsc "$(tree "$name")" >/dev/null)
  done
  rm -rf "$apt"
}

missing=0
for name in "${!version[@]}"; do [ -d "$(tree "$name")" ] || missing=1; done
[ $missing -eq 0 ] || fetch_sources

for arch in "$@"; do
  case "$arch" in i686|x86_64) ;; *) echo "windows-deps: unknown architecture $arch (i686, x86_64)" >&2; exit 2 ;; esac
  prefix=$root/build/windows-deps/$arch
  built=$(printf '%s\n' "zlib ${version[zlib]}" "libpng1.6 ${version[libpng1.6]}" "libjpeg-turbo ${version[libjpeg-turbo]}" \
                        "giflib ${version[giflib]}")
  [ "$(cat "$prefix/built-from.txt" 2>/dev/null)" = "$built" ] && continue
  host=$arch-w64-mingw32
  toolchain=$root/cmake/windows/$host.cmake
  work=$root/build/windows-deps/work-$arch
  rm -rf "$work" "$prefix"
  mkdir -p "$work" "$prefix/lib" "$prefix/include" "$prefix/share/licenses"

  # zlib: the static library, compiled as its own makefiles do (Debian's
  # tree drops the Windows makefiles).
  mkdir -p "$work/zlib"
  for unit in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees uncompr zutil; do
    "$host-gcc" -O3 -D_LARGEFILE64_SOURCE=1 -c "$(tree zlib)/$unit.c" -o "$work/zlib/$unit.o" &
  done
  wait
  "$host-ar" rcs "$prefix/lib/libz.a" "$work"/zlib/*.o
  cp "$(tree zlib)/zlib.h" "$(tree zlib)/zconf.h" "$prefix/include/"

  cmake -S "$(tree libjpeg-turbo)" -B "$work/jpeg" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
  cmake --build "$work/jpeg" -j4 >/dev/null
  cmake --install "$work/jpeg" >/dev/null

  cmake -S "$(tree libpng1.6)" -B "$work/png" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include" \
    -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
  cmake --build "$work/png" -j4 >/dev/null
  cmake --install "$work/png" >/dev/null

  # giflib, the oracle that the GIF tests compare with.
  mkdir -p "$work/gif"
  for unit in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    "$host-gcc" -O2 -c "$(tree giflib)/$unit.c" -o "$work/gif/$unit.o" &
  done
  wait
  "$host-ar" rcs "$prefix/lib/libgif.a" "$work"/gif/*.o
  cp "$(tree giflib)/gif_lib.h" "$prefix/include/"

  # The licence texts of what the DLL links in, for its package.
  cp "$(tree zlib)/LICENSE" "$prefix/share/licenses/zlib.txt"
  cp "$(tree libpng1.6)/LICENSE" "$prefix/share/licenses/libpng.txt"
  cp "$(tree libjpeg-turbo)/LICENSE.md" "$prefix/share/licenses/libjpeg-turbo.md"
  printf '%s\n' "Linked into dibload.dll, built from Debian's source packages:" \
    "zlib ${version[zlib]}" "libpng1.6 ${version[libpng1.6]}" "libjpeg-turbo ${version[libjpeg-turbo]}" \
    > "$prefix/share/licenses/versions.txt"
  echo "$built" > "$prefix/built-from.txt"
  rm -rf "$work"
  echo "windows-deps: zlib, libpng, libjpeg-turbo and giflib for $arch in $prefix"
done
