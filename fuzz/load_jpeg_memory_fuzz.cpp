// Any bytes through LoadJpegMemory: at full size and 24 bits, and for every
// seventh input at half size, reduced to 16 colours.
#include "fuzz/load_check.h"

namespace {

short DIBLOAD_STDCALL LoadJpegHalf(const void* buffer, DWORD length, short targetBits, short option,
                                   HBITMAP* bitmap, HPALETTE* palette, ProgressCallback progress, short show) {
  return LoadJpegMemory(buffer, length, targetBits, 2, option, bitmap, palette, progress, show);
}

short DIBLOAD_STDCALL LoadJpegWhole(const void* buffer, DWORD length, short targetBits, short option,
                                    HBITMAP* bitmap, HPALETTE* palette, ProgressCallback progress, short show) {
  return LoadJpegMemory(buffer, length, targetBits, 1, option, bitmap, palette, progress, show);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size % 7 == 0) {
    CheckLoad(LoadJpegHalf, data, size, 4, true);
  } else {
    CheckLoad(LoadJpegWhole, data, size, 24, true);
  }
  return 0;
}
