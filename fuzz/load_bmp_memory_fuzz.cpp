// Any bytes through LoadBmpMemory.
#include "fuzz/load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckLoad(LoadBmpMemory, data, size, 24);
  return 0;
}
