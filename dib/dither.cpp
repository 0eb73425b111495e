// Reduction to black and white by error diffusion. The running errors live in
// the 24-bit source rows themselves (one pass, no error buffers), so the
// source is spoiled; the entry operations hand the dither a block of their own.
#include "dib/dib_block.h"

namespace dibload::dib {
namespace {

constexpr std::uint8_t kBlackAndWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};

std::uint8_t Clamp(int value) { return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Adds numerator x error / denominator of each channel's error (the division
// truncating toward zero) to the pixel at `p`, clamped to a byte.
void Spread(std::uint8_t* p, const int (&error)[3], int numerator, int denominator) {
  for (int c = 0; c < 3; ++c) p[c] = Clamp(p[c] + numerator * error[c] / denominator);
}

void DitherRows(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                std::uint8_t* out, std::uint32_t outStride) {
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = pixels + std::size_t{y} * stride;
    std::uint8_t* next = y + 1 < height ? row + stride : nullptr;
    std::uint8_t* bits = out + std::size_t{y} * outStride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = row + 3 * std::size_t{x};
      const int blue = p[0], green = p[1], red = p[2];
      const bool white = (77 * red + 151 * green + 28 * blue) / 256 > 127;
      if (white) bits[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      const int chosen = white ? 255 : 0;
      const int error[3] = {blue - chosen, green - chosen, red - chosen};
      const bool hasRight = x + 1 < width;
      if (hasRight) Spread(p + 3, error, 3, 8);
      if (next != nullptr) {
        Spread(next + 3 * std::size_t{x}, error, 3, 8);
        if (hasRight) Spread(next + 3 * std::size_t{x} + 3, error, 1, 4);
      }
    }
  }
}

// Runs `firstStep` on the caller's source, dithers the block that it made and
// frees that block whatever the dither did.
HGLOBAL DitherCopy(HGLOBAL source, HGLOBAL (*firstStep)(HGLOBAL)) {
  if (source == nullptr) return nullptr;
  HGLOBAL work = firstStep(source);
  if (work == nullptr) return nullptr;
  HGLOBAL result = DitherTo1Bit(work);
  GlobalFree(work);
  return result;
}

}  // namespace
}  // namespace dibload::dib

extern "C" {

using namespace dibload::dib;

HGLOBAL DIBLOAD_CDECL DitherTo1Bit(HGLOBAL source24) {
  if (source24 == nullptr) return nullptr;
  LockedBlock locked(source24);
  // The compression field is not looked at: every 24-bit DIB is uncompressed.
  const auto source = CheckSource(locked, {24, false});
  if (!source) return nullptr;
  const DibGeometry& g = source->geometry;
  const std::uint32_t stride = *RowStride(g.width, 1);
  const auto size = CheckedSize(stride, g.height, kHeaderSize + sizeof kBlackAndWhite);
  if (!size) return nullptr;
  NewBlock result(*size);
  if (!result) return nullptr;
  WriteHeader(result.data(), MakeHeader(g.width, g.height, 1, stride, source->header.biXPelsPerMeter,
                                        source->header.biYPelsPerMeter, 2, 2));
  std::memcpy(result.data() + kHeaderSize, kBlackAndWhite, sizeof kBlackAndWhite);
  DitherRows(locked.data() + g.pixelOffset, g.width, g.height, g.stride, result.data() + kHeaderSize + 8, stride);
  return result.Release();
}

HGLOBAL DIBLOAD_CDECL Dib24To1(HGLOBAL source) { return DitherCopy(source, DuplicateBlock); }
HGLOBAL DIBLOAD_CDECL Dib8To1(HGLOBAL source) { return DitherCopy(source, Dib8To24); }
HGLOBAL DIBLOAD_CDECL Dib4To1(HGLOBAL source) { return DitherCopy(source, Dib4To24); }

}  // extern "C"
