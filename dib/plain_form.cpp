/*
 * Turns a locked block of 16- or 32-bit pixels, or of run-length-encoded rows, into a newly
 * allocated block of plain rows. ToPlainForm checks that the block can hold a header before
 * reading it, then picks a converter by depth first and compression second. Both converters
 * measure the image and compare its extents with the real block size before they allocate, and
 * write the header and table before the pixels. A null result stands for every kind of refusal, so
 * NeedsPlainForm returning true does not promise a conversion.
 */
#include "dib/plain_form.h"

#include <algorithm>

#include "dib/dib_block.h"
#include "platform/dib_formats.h"

namespace dibload::dib {
namespace {

using platform::Le16;
using platform::Le32;

bool IsRle(const BITMAPINFOHEADER& h) { return h.biCompression == BI_RLE8 || h.biCompression == BI_RLE4; }

HGLOBAL DeepToTwentyFour(const LockedBlock& locked, const BITMAPINFOHEADER& h) {
  const std::size_t blockSize = locked.size();
  const auto g = MeasureDib(h);
  if (!g || g->totalBytes > blockSize) return nullptr;
  const bool bitFields = h.biCompression == BI_BITFIELDS;
  if (!bitFields && h.biCompression != BI_RGB) return nullptr;
  // With bit fields the measured colour count includes the three masks, so a count of 259 leaves
  // 256 real entries and passes, while 260 is refused.
  const std::uint32_t maskSlots = bitFields ? 3 : 0;
  if (g->colorCount < maskSlots || g->colorCount - maskSlots > 256) return nullptr;
  const std::uint8_t* table = locked.data() + kHeaderSize;
  platform::ChannelMasks masks = platform::DefaultMasks(h.biBitCount);
  if (bitFields) {
    masks = {Le32(table), Le32(table + 4), Le32(table + 8)};
    for (std::uint32_t mask : {masks.red, masks.green, masks.blue}) {
      if (!platform::IsUsableMask(mask, h.biBitCount)) return nullptr;
    }
  }
  const std::uint32_t entries = g->colorCount - maskSlots;
  const auto stride = RowStride(g->width, 24);
  if (!stride) return nullptr;
  const std::uint32_t pixelOffset = kHeaderSize + 4 * entries;
  const auto size = CheckedSize(*stride, g->height, pixelOffset);
  if (!size) return nullptr;
  NewBlock result(*size);
  if (!result) return nullptr;
  // The important-colour count is capped at the entries kept, since the masks no longer stand in
  // the table.
  WriteHeader(result.data(), MakeHeader(g->width, g->height, 24, *stride, h.biXPelsPerMeter, h.biYPelsPerMeter,
                                        entries, std::min<std::uint32_t>(h.biClrImportant, entries)));
  std::memcpy(result.data() + kHeaderSize, table + 4 * maskSlots, 4 * std::size_t{entries});

  const platform::MaskedChannel red(masks.red), green(masks.green), blue(masks.blue);
  const unsigned pixelBytes = h.biBitCount / 8u;
  for (std::uint32_t y = 0; y < g->height; ++y) {
    // Row y goes to row y, so the stored row order is kept; only the strides and pixel offsets
    // differ.
    const std::uint8_t* in = locked.data() + g->pixelOffset + std::size_t{y} * g->stride;
    std::uint8_t* out = result.data() + pixelOffset + std::size_t{y} * *stride;
    for (std::uint32_t x = 0; x < g->width; ++x, in += pixelBytes, out += 3) {
      const std::uint32_t pixel = pixelBytes == 2 ? Le16(in) : Le32(in);
      out[0] = static_cast<std::uint8_t>(blue(pixel));
      out[1] = static_cast<std::uint8_t>(green(pixel));
      out[2] = static_cast<std::uint8_t>(red(pixel));
    }
  }
  return result.Release();
}

HGLOBAL RunLengthsToRows(const LockedBlock& locked, const BITMAPINFOHEADER& h) {
  const unsigned bits = h.biCompression == BI_RLE8 ? 8 : 4;
  if (h.biBitCount != bits) return nullptr;
  const auto g = MeasureDib(h);  // measured as if uncompressed: the result's layout
  if (!g || g->colorCount > (1u << bits)) return nullptr;
  // The sum is taken in 64 bits so that a huge biSizeImage cannot wrap round and pass. A zero size
  // is refused because the walk needs the length of the encoded data.
  if (h.biSizeImage == 0 || std::uint64_t{g->pixelOffset} + h.biSizeImage > locked.size()) return nullptr;
  NewBlock result(g->totalBytes);
  if (!result) return nullptr;
  BITMAPINFOHEADER plain = MakeHeader(g->width, g->height, bits, g->stride, h.biXPelsPerMeter, h.biYPelsPerMeter,
                                      h.biClrUsed, h.biClrImportant);
  WriteHeader(result.data(), plain);
  std::memcpy(result.data() + kHeaderSize, locked.data() + kHeaderSize, 4 * std::size_t{g->colorCount});
  std::uint8_t* pixels = result.data() + g->pixelOffset;
  const std::uint32_t stride = g->stride;
  const bool fits = platform::WalkRle(locked.data() + g->pixelOffset, h.biSizeImage, g->width, g->height,
                                      static_cast<int>(bits), [&](std::uint32_t x, std::uint32_t row, unsigned index) {
                                        std::uint8_t* at = pixels + std::size_t{row} * stride;
                                        if (bits == 8) {
                                          at[x] = static_cast<std::uint8_t>(index);
                                        } else {
                                          // Two pixels share a byte, the even one in the high
                                          // half: index 9 at x = 4 adds 0x90 to byte 2, at x = 5
                                          // it adds 0x09. The OR keeps the neighbour's half and
                                          // relies on the pixel's own half being zero beforehand.
                                          at[x / 2] |= static_cast<std::uint8_t>(x % 2 ? index : index << 4);
                                        }
                                      });
  // If the walk fails, the rows already decoded are not handed out.
  return fits ? result.Release() : nullptr;
}

}  // namespace

bool NeedsPlainForm(const void* header) {
  const BITMAPINFOHEADER h = ReadHeader(header);
  return h.biBitCount == 16 || h.biBitCount == 32 || IsRle(h);
}

HGLOBAL ToPlainForm(HGLOBAL source) {
  if (source == nullptr) return nullptr;
  LockedBlock locked(source);
  if (!locked || locked.size() < kHeaderSize) return nullptr;
  const BITMAPINFOHEADER h = ReadHeader(locked.data());
  if (h.biSize != kHeaderSize) return nullptr;
  // Depth is tested first, so a 16-bit header that claims run lengths goes to DeepToTwentyFour,
  // which refuses its compression.
  if (h.biBitCount == 16 || h.biBitCount == 32) return DeepToTwentyFour(locked, h);
  if (IsRle(h)) return RunLengthsToRows(locked, h);
  return nullptr;
}

}  // namespace dibload::dib
