// Any bytes through the facts, and the facts held to a full load: when both
// answer, the load's block has the size, depth and table that the facts
// said. Every eighth input also loads upright by its EXIF orientation.
#include <cstdlib>

#include <dibload/dibload.h>

#include "platform/testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto before = dibload::testing::Live();
  DibloadImageFacts facts{};
  facts.size = sizeof facts;
  const short factsCode = ReadImageFactsMemory(data, static_cast<DWORD>(size), &facts);

  DibloadLoadOptions options{};
  options.size = sizeof options;
  options.targetBits = 24;
  options.flags = size % 8 == 0 ? DIBLOAD_LOAD_APPLY_ORIENTATION : 0;
  HGLOBAL dib = nullptr;
  const short loadCode = LoadImageDibMemoryEx(data, static_cast<DWORD>(size), &options, nullptr, &dib);
  if (loadCode == DIBLOAD_OK) {
    if (dib == nullptr) std::abort();
    const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    if (factsCode == DIBLOAD_OK) {
      const bool turned = options.flags != 0 && facts.orientation >= 5;
      const DWORD width = turned ? facts.height : facts.width, height = turned ? facts.width : facts.height;
      if (header->biWidth != LONG(width) || header->biHeight != LONG(height) ||
          header->biBitCount != facts.bitsPerPixel || DibColorCount(header) != facts.colorCount) {
        std::abort();
      }
    }
    GlobalUnlock(dib);
    GlobalFree(dib);
  }
  if (factsCode != DIBLOAD_OK && loadCode == DIBLOAD_OK) std::abort();  // the facts refused what loads
  if (dibload::testing::Live() != before) std::abort();
  return 0;
}
