// Plain, pixel-at-a-time readings of DibBlocks, written for clarity only:
// the toolkit's results are compared with them.
#pragma once

#include <functional>
#include <random>

#include "tests/support/test_support.h"

namespace dibload::test {

struct DibView {
  BITMAPINFOHEADER header{};
  std::uint32_t colors = 0;
  std::size_t pixelOffset = 0;
  std::size_t stride = 0;
};
DibView ViewOf(const Bytes& block);

// The index (palette images) or 0xRRGGBB (24 bits) of pixel x of stored row y.
std::uint32_t PixelValue(const Bytes& block, std::uint32_t x, std::uint32_t y);
// The colour of that pixel, 0xRRGGBB; black for an index past the table.
std::uint32_t PixelColor(const Bytes& block, std::uint32_t x, std::uint32_t y);

// A random uncompressed DIB of the given depth, with `colors` random table
// entries (biClrUsed 0 when `colors` is the depth's full table) and random
// bytes everywhere in the rows, padding included.
Bytes RandomDib(std::mt19937& random, unsigned bits, std::uint32_t width, std::uint32_t height, std::uint32_t colors);

}  // namespace dibload::test
