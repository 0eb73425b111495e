/*
 * Turns a picture by working backwards: for each pixel of the result it asks which stored pixel
 * belongs there and copies that one value. OrientDib checks the source, lays out the new block and
 * runs the loop; StoredPosition gives the place, and GetPixel and PutPixel carry the value at the
 * picture's own depth. Palette indices pass through unchanged, so the colour table is copied as it
 * is. OrientationStep hands out the same work as plain one-argument functions.
 */
#include "dib/orientation.h"

#include "dib/dib_block.h"

namespace dibload::dib {
namespace {

// Reads and writes pixel x of a row at any plain depth.
unsigned GetPixel(const std::uint8_t* row, std::uint32_t x, unsigned bits) {
  switch (bits) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    // The even pixel of a pair is in the high four bits: x = 5 reads the low half of byte 2.
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xFu;
    case 8: return row[x];
    default: {
      const std::uint8_t* p = row + 3 * std::size_t{x};
      return unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16;
    }
  }
}

void PutPixel(std::uint8_t* row, std::uint32_t x, unsigned bits, unsigned value) {
  switch (bits) {
    case 1: {
      const auto bit = static_cast<std::uint8_t>(0x80u >> (x & 7));
      // Only this pixel's bit changes, since the other seven belong to neighbours that may already
      // be written.
      row[x >> 3] = static_cast<std::uint8_t>(value ? row[x >> 3] | bit : row[x >> 3] & ~bit);
      break;
    }
    case 4: {
      const unsigned shift = (x & 1) ? 0 : 4;
      row[x >> 1] = static_cast<std::uint8_t>((row[x >> 1] & ~(0xFu << shift)) | (value & 0xFu) << shift);
      break;
    }
    case 8: row[x] = static_cast<std::uint8_t>(value); break;
    default: {
      std::uint8_t* p = row + 3 * std::size_t{x};
      // The same byte order as GetPixel, so a 24-bit value comes out as it went in.
      p[0] = static_cast<std::uint8_t>(value);
      p[1] = static_cast<std::uint8_t>(value >> 8);
      p[2] = static_cast<std::uint8_t>(value >> 16);
    }
  }
}

// Where the shown pixel (x, y), counted from the top left of the upright
// picture, lies in the stored one of `width` x `height`, also from its top
// left.
void StoredPosition(int orientation, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                    std::uint32_t* sx, std::uint32_t* sy) {
  // `width` and `height` are those of the stored picture, so for 5 to 8 x runs below `height` and
  // y below `width`, and no subtraction wraps. With 4 x 3 stored and orientation 6, shown (0, 0)
  // comes from stored (0, 2), the bottom left corner.
  switch (orientation) {
    case 2: *sx = width - 1 - x; *sy = y; break;                // mirrored
    case 3: *sx = width - 1 - x; *sy = height - 1 - y; break;   // half round
    case 4: *sx = x; *sy = height - 1 - y; break;               // upside down
    case 5: *sx = y; *sy = x; break;                            // transposed
    case 6: *sx = y; *sy = height - 1 - x; break;               // a quarter clockwise to show
    case 7: *sx = width - 1 - y; *sy = height - 1 - x; break;   // transversed
    case 8: *sx = width - 1 - y; *sy = x; break;                // a quarter anticlockwise to show
    default: *sx = x; *sy = y; break;
  }
}

// A BlockStep has no room for an orientation, so each one gets its own function.
template <int kOrientation>
HGLOBAL Step(HGLOBAL source) {
  return OrientDib(source, kOrientation);
}

}  // namespace

HGLOBAL OrientDib(HGLOBAL source, int orientation) {
  if (!TurnsPicture(orientation)) return nullptr;
  LockedBlock locked(source);
  if (!locked) return nullptr;
  const auto checked = CheckSource(locked, SourceRules{});
  if (!checked) return nullptr;
  const DibGeometry& g = checked->geometry;
  const bool exchanged = orientation >= 5;
  const std::uint32_t width = exchanged ? g.height : g.width, height = exchanged ? g.width : g.height;
  const auto stride = RowStride(width, g.bits);
  if (!stride) return nullptr;
  // Depth and colour table stay the same, so the source's pixel offset fits the result too.
  const auto size = CheckedSize(*stride, height, g.pixelOffset);
  if (!size) return nullptr;
  NewBlock result(*size);
  if (!result) return nullptr;
  const BITMAPINFOHEADER& h = checked->header;
  WriteHeader(result.data(), MakeHeader(width, height, g.bits, *stride, exchanged ? h.biYPelsPerMeter : h.biXPelsPerMeter,
                                        exchanged ? h.biXPelsPerMeter : h.biYPelsPerMeter, h.biClrUsed,
                                        h.biClrImportant));
  std::memcpy(result.data() + kHeaderSize, checked->colors(), 4 * std::size_t{g.colorCount});
  std::uint8_t* pixels = result.data() + g.pixelOffset;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are counted from the top here but stored from the bottom: y = 0 goes to the last row in
    // memory. The source row below is flipped likewise.
    std::uint8_t* row = pixels + std::size_t{height - 1 - y} * *stride;  // bottom-up
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t sx = 0, sy = 0;
      StoredPosition(orientation, x, y, g.width, g.height, &sx, &sy);
      const std::uint8_t* storedRow = checked->pixels() + std::size_t{g.height - 1 - sy} * g.stride;
      PutPixel(row, x, g.bits, GetPixel(storedRow, sx, g.bits));
    }
  }
  return result.Release();
}

BlockStep OrientationStep(int orientation) {
  static constexpr BlockStep kSteps[] = {nullptr, nullptr, Step<2>, Step<3>, Step<4>, Step<5>, Step<6>, Step<7>, Step<8>};
  // The check comes before the indexing, so a negative orientation or 9 gives null instead of
  // reading outside the table.
  return TurnsPicture(orientation) ? kSteps[orientation] : nullptr;
}

}  // namespace dibload::dib
