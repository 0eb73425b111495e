#!/usr/bin/env bash
# The package as a Windows developer meets it: the zip unpacked in an empty
# folder, the C example (header-only loading) and the C++ example (through
# each import library) built against nothing but its contents, and dibload.lib
# linked by lld-link as MSVC's linker would; each run under wine on a PNG, a
# JPEG, a GIF and a BMP.
#   package_test.sh ZIP x86|x64 CORPUS_DIR      (WINEPREFIX set by the caller)
set -euo pipefail
zip=$1 arch=$2 corpus=$3
case "$arch" in
  x86) host=i686-w64-mingw32 target=i686-pc-windows-msvc machine=i386 kill=-k ;;
  x64) host=x86_64-w64-mingw32 target=x86_64-pc-windows-msvc machine=i386:x86-64 kill= ;;
  *) echo "package_test: unknown architecture $arch" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/unpacked" "$work/run"
unzip -q "$zip" -d "$work/unpacked"
package=$(echo "$work"/unpacked/*/)
for file in bin/dibload.dll lib/dibload.lib lib/libdibload.dll.a lib/dibload.def include/dibload/dibload.h \
            include/dibload/dynamic.h licenses/libpng.txt licenses/libjpeg-turbo.md licenses/zlib.txt README.md; do
  [ -f "$package/$file" ] || { echo "package_test: the zip has no $file" >&2; exit 1; }
done

run=$work/run
cp "$package/bin/dibload.dll" "$run/"
cp "$corpus/png/basn3p08.png" "$run/image.png"
cp "$corpus/jpeg/app13.jpg" "$run/image.jpg"
cp "$corpus/gif/chi.gif" "$run/image.gif"
cp "$corpus/bmp/pal8w125.bmp" "$run/image.bmp"
images=(image.png image.jpg image.gif image.bmp)

"$host-gcc-posix" -std=c99 -Wall -Wextra -Werror -I"$package/include" "$package/examples/dynamic_load.c" \
  -o "$run/dynamic_load.exe" -static -lgdi32
"$host-g++-posix" -Wall -Wextra -Werror -I"$package/include" "$package/examples/import_link.cpp" \
  "$package/lib/libdibload.dll.a" -o "$run/import_link.exe" -static -lgdi32
"$host-g++-posix" -Wall -Wextra -Werror -I"$package/include" "$package/examples/import_link.cpp" \
  "$package/lib/dibload.lib" -o "$run/import_link_msvc_lib.exe" -static -lgdi32

# MSVC's side: the system's import libraries made from their names alone.
printf 'LIBRARY kernel32.dll\nEXPORTS\n  ExitProcess@4\n' > "$work/kernel32.def"
printf 'LIBRARY gdi32.dll\nEXPORTS\n  DeleteObject@4\n' > "$work/gdi32.def"
[ "$arch" = x64 ] && sed -i 's/@[0-9]*$//' "$work/kernel32.def" "$work/gdi32.def"
llvm-dlltool -m "$machine" $kill -d "$work/kernel32.def" -l "$work/kernel32.lib"
llvm-dlltool -m "$machine" $kill -d "$work/gdi32.def" -l "$work/gdi32.lib"
clang --target="$target" -ffreestanding -fno-stack-protector -O1 -Wall -Werror -c \
  "$(dirname "$0")/msvc_link_check.c" -o "$work/msvc_link_check.obj"
safeseh=()
[ "$arch" = x86 ] && safeseh=(/safeseh:no)
lld-link /nologo /entry:start /subsystem:console /nodefaultlib "${safeseh[@]}" /out:"$run/msvc_link_check.exe" \
  "$work/msvc_link_check.obj" "$package/lib/dibload.lib" "$work/kernel32.lib" "$work/gdi32.lib"

cd "$run"
for program in dynamic_load import_link import_link_msvc_lib; do
  output=$(wine "$program.exe" "${images[@]}" </dev/null 2>/dev/null | tr -d '\r')
  echo "$output"
  [ "$(grep -c ': [0-9]* x [0-9]*' <<<"$output")" -eq 4 ] || { echo "package_test: $program did not load all four" >&2; exit 1; }
done
wine msvc_link_check.exe </dev/null >/dev/null 2>&1 || { echo "package_test: msvc_link_check failed ($?)" >&2; exit 1; }
echo "package_test: the $arch zip's examples and dibload.lib load a PNG, a JPEG, a GIF and a BMP"
