// Any bytes through LoadGifMemory: at the image's own depth and, for every
// tenth input, reduced to 16 colours.
#include "fuzz/load_check.h"
#include "tests/support/mutations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A GIF canvas is bounded by the absolute limit only (2^29 pixels): a few
  // bytes may rightly ask for gigabytes, past the fuzzer's memory limit.
  // Canvases beyond 2^22 pixels (4 Mi) are passed over, to keep runs quick.
  if (dibload::mutations::GifCanvasPixels(dibload::mutations::Bytes(data, data + size)) > (std::uint64_t{1} << 22)) {
    return 0;
  }
  CheckLoad(LoadGifMemory, data, size, size % 10 == 0 ? 4 : 24);
  return 0;
}
