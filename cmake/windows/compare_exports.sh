#!/usr/bin/env bash
# The two DLLs export one set: the same C names, and the same C++ interface
# once the width of size_t is read out of the mangled names (operator new's
# parameter is unsigned int on x86, unsigned long long on x64).
#   compare_exports.sh X86_DLL X64_DLL
set -euo pipefail
exports() {
  "$1-objdump" -p "$2" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' |
    "$1-c++filt" -n | sed -E 's/unsigned (int|long long)\b/size_t/g' | sort
}
if ! diff <(exports i686-w64-mingw32 "$1") <(exports x86_64-w64-mingw32 "$2"); then
  echo "compare_exports: the 32- and 64-bit DLLs export different sets" >&2
  exit 1
fi
echo "compare_exports: both DLLs export the same $(exports i686-w64-mingw32 "$1" | wc -l) names"
