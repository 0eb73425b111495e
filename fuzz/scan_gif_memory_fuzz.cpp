// Any bytes through ScanGifMemory: a result of -1, 0 or 1, the texts
// terminated within their buffers, and no read outside the block.
#include <cstdlib>
#include <cstring>

#include <dibload/dibload.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMemAccess memory(data, static_cast<DWORD>(size));
  char descriptor[5], interlace[16];
  short width, height, bits, hasTable, background, colours, interlaced = 7;
  const short result = ScanGifMemory(&memory, descriptor, &width, &height, &bits, &hasTable, &background, &colours,
                                     interlace, &interlaced);
  if (result < -1 || result > 1) std::abort();
  if (std::memchr(descriptor, 0, sizeof descriptor) == nullptr || std::memchr(interlace, 0, sizeof interlace) == nullptr) {
    std::abort();
  }
  if (memory.Position() > size) std::abort();
  return 0;
}
