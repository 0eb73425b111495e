// Well-formed 24-, 8-, 4- and 1-bit blocks of every odd shape (widths 1 to
// 70, heights 1 to 200) through the reductions: ConvertDib to 8, 4 and 0 bits
// with and without diffusion, the 1-bit conversions, and CopyDibRect of any
// rectangle inside. The first eight bytes are the shape and the request; the
// rest, repeated, fills the colour table and the pixels (so every byte of a
// row's padding is set too), and a short colour table may leave indices
// without an entry.
//
// What must hold: every block that comes back is a plain DIB of the depth
// asked, whose indices all have a colour-table entry; the same request made
// twice, the second time with the portable mapping in place of the wide
// one, gives the same bytes (a picture that depends on memory nobody wrote,
// or a wide search that differs from the portable one, does not); the wavefront and the portable kernel of the 1-bit dither, and
// the in-place dither of a copy, give the same bits; a copied rectangle
// holds the source's pixels; nothing is left behind.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dibload/dibload.h>

#include "dib/dib_block.h"
#include "dib/dither_wavefront.h"
#include "dib/quantize_wide.h"
#include "platform/testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

HGLOBAL MakeBlock(unsigned bits, std::uint32_t width, std::uint32_t height, std::uint32_t colorsUsed,
                  const std::uint8_t* fill, std::size_t fillSize) {
  const std::uint32_t stride = *dibload::dib::RowStride(width, bits);
  const std::uint32_t colors = bits == 24 ? 0 : (colorsUsed != 0 ? colorsUsed : (1u << bits));
  const std::size_t total = 40 + 4 * std::size_t{colors} + std::size_t{stride} * height;
  HGLOBAL block = GlobalAlloc(GHND, total);
  if (block == nullptr) return nullptr;
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  for (std::size_t i = 40; i < total; ++i) p[i] = fillSize == 0 ? std::uint8_t(i * 37) : fill[(i - 40) % fillSize];
  dibload::dib::WriteHeader(p, dibload::dib::MakeHeader(width, height, bits, stride, 2953, 2953,
                                                       bits == 24 ? 0 : colorsUsed, 0));
  GlobalUnlock(block);
  return block;
}

// The block's bytes, after checking that it is a plain DIB of `bits` (whose
// indices all have an entry, when `allIndexed`); frees it.
Bytes TakeResult(HGLOBAL block, unsigned bits, bool allIndexed = true) {
  if (block == nullptr) return {};
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  if (p == nullptr) std::abort();
  const std::size_t size = GlobalSize(block);
  if (size < dibload::dib::kHeaderSize) std::abort();
  const auto header = dibload::dib::ReadHeader(p);
  if (!dibload::dib::IsPlainDib(header, size) || header.biBitCount != bits) std::abort();
  const auto g = *dibload::dib::MeasureDib(header);
  if (bits <= 8 && allIndexed) {
    for (std::uint32_t y = 0; y < g.height; ++y) {
      const std::uint8_t* row = p + g.pixelOffset + std::size_t{y} * g.stride;
      for (std::uint32_t x = 0; x < g.width; ++x) {
        unsigned index = 0;
        if (bits == 8) index = row[x];
        if (bits == 4) index = (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15;
        if (bits == 1) index = (row[x / 8] >> (7 - x % 8)) & 1;
        if (index >= g.colorCount) std::abort();  // an index without a colour
      }
    }
  }
  Bytes bytes(p, p + g.totalBytes);
  GlobalUnlock(block);
  GlobalFree(block);
  return bytes;
}

using OneBit = HGLOBAL(DIBLOAD_CDECL*)(HGLOBAL);

// Pixel x of row y (stored order) of the pixels at `p`, three bytes of
// colour or an index.
std::uint32_t PixelAt(const std::uint8_t* p, std::uint32_t stride, unsigned bits, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* row = p + std::size_t{y} * stride;
  switch (bits) {
    case 24: return std::uint32_t{row[3 * x]} | std::uint32_t{row[3 * x + 1]} << 8 | std::uint32_t{row[3 * x + 2]} << 16;
    case 8: return row[x];
    case 4: return (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15u;
    default: return (row[x / 8] >> (7 - x % 8)) & 1u;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dibload::testing::RecordMessageBoxes(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  static const unsigned kSourceBits[] = {24, 8, 4, 1};
  const unsigned sourceBits = kSourceBits[data[0] % 4];
  const std::uint32_t width = 1 + data[1] % 70;
  const std::uint32_t height = 1 + data[2] % 200;
  const unsigned request = data[3];
  // A colour table of its full size or (one time in four) shorter.
  const std::uint32_t colorsUsed =
      sourceBits == 24 || data[4] % 4 != 0 ? 0 : 1 + data[4] / 4 % ((1u << sourceBits) - 1);
  // The rectangle: its lower-left corner, then its size within what is left.
  const std::uint32_t rectX = data[5] % width, rectY = data[6] % height;
  const std::uint32_t rectWidth = 1 + data[7] % (width - rectX);
  const std::uint32_t rectHeight = 1 + (data[7] * 7u + data[6]) % (height - rectY);
  data += 8;
  size -= 8;

  const auto before = dibload::testing::Live();
  HGLOBAL source = MakeBlock(sourceBits, width, height, colorsUsed, data, size);
  if (source == nullptr) return 0;
  Bytes original;
  {
    auto* p = static_cast<std::uint8_t*>(GlobalLock(source));
    original.assign(p, p + GlobalSize(source));
    GlobalUnlock(source);
  }

  if (request % 3 == 2) {
    const Bytes copy = TakeResult(CopyDibRect(source, rectX, rectY, rectWidth, rectHeight), sourceBits, false);
    if (copy.empty()) std::abort();
    const auto g = *dibload::dib::MeasureDib(dibload::dib::ReadHeader(original.data()));
    const auto c = *dibload::dib::MeasureDib(dibload::dib::ReadHeader(copy.data()));
    if (c.width != rectWidth || c.height != rectHeight) std::abort();
    if (std::memcmp(copy.data() + 40, original.data() + 40, 4 * std::size_t{c.colorCount}) != 0) std::abort();
    for (std::uint32_t y = 0; y < rectHeight; ++y) {
      for (std::uint32_t x = 0; x < rectWidth; ++x) {
        if (PixelAt(copy.data() + c.pixelOffset, c.stride, sourceBits, x, y) !=
            PixelAt(original.data() + g.pixelOffset, g.stride, sourceBits, rectX + x, rectY + y)) {
          std::abort();
        }
      }
    }
  } else if (request % 3 == 0) {
    // A reduction, made three times: the second time without the wide
    // mapping's multiply-adds of AVX512_VNNI (where it has them), the third
    // without the wide mapping.
    static const short kTargets[] = {8, 4, 0};
    const short target = kTargets[request / 3 % 3];
    const short option = static_cast<short>(request / 9 % 2);
    Bytes first;
    for (int round = 0; round < 3; ++round) {
      HGLOBAL result = nullptr;
      dibload::dib::SetWideDotProducts(round == 0);
      dibload::dib::SetWideMapping(round < 2);
      const short code = ConvertDib(source, &result, static_cast<short>(sourceBits), target, option, 1, nullptr);
      dibload::dib::SetWideMapping(true);
      dibload::dib::SetWideDotProducts(true);
      const auto boxes = dibload::testing::TakeMessageBoxes().size();
      if (code != DIBLOAD_OK && code != DIBLOAD_E_NO_IMAGE_MEMORY) std::abort();
      if (code != DIBLOAD_OK ? boxes != 1 : boxes != 0) std::abort();
      if (result == source) std::abort();
      // Same depth, 1-bit sources and widenings give nothing.
      const bool reduced = sourceBits == 24 || (sourceBits == 8 && target != 8) || (sourceBits == 4 && target == 0);
      if (code == DIBLOAD_OK && (reduced ? result == nullptr : result != nullptr)) std::abort();
      const Bytes bytes = TakeResult(result, target == 0 ? 4 : static_cast<unsigned>(target));
      if (round == 0) first = bytes;
      else if (bytes != first) std::abort();  // the same request, another picture
    }
  } else if (sourceBits != 1) {
    // The 1-bit conversions: every kernel that the processor runs, and the
    // in-place dither.
    using dibload::dib::DitherKernel;
    const OneBit convert = sourceBits == 24 ? Dib24To1 : sourceBits == 8 ? Dib8To1 : Dib4To1;
    const Bytes wavefront = TakeResult(convert(source), 1);
    if (wavefront.empty()) std::abort();
    for (DitherKernel kernel : {DitherKernel::kAvx2, DitherKernel::kPortable}) {
      if (!dibload::dib::DitherKernelRuns(kernel)) continue;
      dibload::dib::LimitDitherKernel(kernel);
      const Bytes other = TakeResult(convert(source), 1);
      dibload::dib::LimitDitherKernel(DitherKernel::kAvx512);
      if (other != wavefront) std::abort();
    }
    if (sourceBits == 24) {
      HGLOBAL copy = DuplicateBlock(source);
      if (copy == nullptr) std::abort();
      const Bytes inPlace = TakeResult(DitherTo1Bit(copy), 1);
      GlobalFree(copy);
      // Only the resolution may differ between the copying and the in-place
      // dither: the bits and the colours are the same.
      if (inPlace.size() != wavefront.size() ||
          std::memcmp(inPlace.data() + 40, wavefront.data() + 40, wavefront.size() - 40) != 0) {
        std::abort();
      }
    }
  }
  {
    auto* p = static_cast<std::uint8_t*>(GlobalLock(source));
    if (std::memcmp(p, original.data(), original.size()) != 0) std::abort();  // the source changed
    GlobalUnlock(source);
  }
  GlobalFree(source);
  if (!(dibload::testing::Live() == before)) std::abort();  // a leak
  return 0;
}
