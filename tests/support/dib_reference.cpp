/*
 * Reads pixels out of packed DIBs one at a time, and builds random ones, as a plain reference for
 * tests. ViewOf works out the layout from the header; PixelValue uses it to find the stored value,
 * and PixelColor turns that into a colour. Nothing checks the block's size, so callers must pass a
 * complete DIB and coordinates inside it.
 */
#include "tests/support/dib_reference.h"

#include <cstring>

namespace dibload::test {

DibView ViewOf(const Bytes& block) {
  DibView view;
  std::memcpy(&view.header, block.data(), sizeof view.header);
  const unsigned bits = view.header.biBitCount;
  view.colors = view.header.biClrUsed != 0 ? view.header.biClrUsed : bits <= 8 ? 1u << bits : 0u;
  view.pixelOffset = 40 + 4 * std::size_t{view.colors};
  // Rows are padded to four bytes: 11 pixels of 24 bits are 264 bits, and (264 + 31) / 32 * 4
  // gives 36.
  view.stride = (std::size_t(view.header.biWidth) * bits + 31) / 32 * 4;
  return view;
}

// Here y counts rows as stored, so in a bottom-up DIB row 0 is the lowest.
std::uint32_t PixelValue(const Bytes& block, std::uint32_t x, std::uint32_t y) {
  const DibView v = ViewOf(block);
  const std::uint8_t* row = block.data() + v.pixelOffset + y * v.stride;
  switch (v.header.biBitCount) {
    // The leftmost pixel is the highest bit: x = 3 shifts by 4.
    case 1: return row[x / 8] >> (7 - x % 8) & 1;
    case 4: return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
    case 8: return row[x];
    default: return std::uint32_t{row[3 * x + 2]} << 16 | row[3 * x + 1] << 8 | row[3 * x];
  }
}

std::uint32_t PixelColor(const Bytes& block, std::uint32_t x, std::uint32_t y) {
  const DibView v = ViewOf(block);
  const std::uint32_t value = PixelValue(block, x, y);
  if (v.header.biBitCount == 24) return value;
  // An index beyond the table counts as black.
  if (value >= v.colors) return 0;
  const std::uint8_t* e = block.data() + 40 + 4 * value;
  return std::uint32_t{e[2]} << 16 | e[1] << 8 | e[0];
}

Bytes RandomDib(std::mt19937& random, unsigned bits, std::uint32_t width, std::uint32_t height, std::uint32_t colors) {
  std::uniform_int_distribution<int> byte(0, 255);
  const std::uint32_t full = bits <= 8 ? 1u << bits : 0u;
  HeaderFields fields{.width = static_cast<std::int32_t>(width), .height = static_cast<std::int32_t>(height),
                      .bits = bits, .xPels = 1234, .yPels = 5678, .clrUsed = colors == full ? 0 : colors};
  Bytes table(4 * std::size_t{colors});
  // Each entry's fourth byte is reserved and stays 0.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = i % 4 == 3 ? 0 : static_cast<std::uint8_t>(byte(random));
  const std::size_t stride = (std::size_t{width} * bits + 31) / 32 * 4;
  Bytes pixels(stride * height);
  // Row padding gets random bytes too.
  for (auto& b : pixels) b = static_cast<std::uint8_t>(byte(random));
  fields.sizeImage = static_cast<std::uint32_t>(pixels.size());
  return PackedDib(fields, table, pixels);
}

}  // namespace dibload::test
