// Any bytes through LoadGifMemory: at the image's own depth and, for every
// tenth input, reduced to 16 colours.
#include "fuzz/load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckLoad(LoadGifMemory, data, size, size % 10 == 0 ? 4 : 24);
  return 0;
}
