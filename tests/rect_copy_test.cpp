// Copying a rectangle: the 1-bit shifting, the result's header and table, and
// every rectangle of small images against a pixel-by-pixel reading.
#include "tests/support/dib_reference.h"

namespace dibload::test {
namespace {

class RectCopyTest : public LeakCheckedTest {};

Bytes Copy(const Bytes& source, DWORD x, DWORD y, DWORD width, DWORD height) {
  HGLOBAL in = BlockOf(source);
  HGLOBAL out = CopyDibRect(in, x, y, width, height);
  EXPECT_EQ(BytesOf(in), source);
  EXPECT_EQ(dibload::testing::LockCount(in), 0u);
  Bytes result = out ? BytesOf(out) : Bytes{};
  GlobalFree(out);
  GlobalFree(in);
  return result;
}

Bytes RowOf(const Bytes& dib, std::size_t y) {
  const DibView v = ViewOf(dib);
  const auto begin = dib.begin() + static_cast<std::ptrdiff_t>(v.pixelOffset + y * v.stride);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(v.stride));
}

const Bytes kOneBit = PackedDib({.width = 20, .height = 2, .bits = 1, .xPels = 99, .clrUsed = 2, .clrImportant = 2},
                                ColorTable({0x000000, 0xFFFFFF}),
                                {0b10110011, 0b10001111, 0b01010000, 0, 0b11110000, 0b00001111, 0b10100000, 0});

TEST_F(RectCopyTest, OneBitRowsShiftAcrossByteBoundaries) {
  EXPECT_EQ(RowOf(Copy(kOneBit, 0, 0, 16, 1), 0), (Bytes{0b10110011, 0b10001111, 0, 0})) << "x = 0: whole bytes";
  // x = 3, width 8: (b0 x 8 + b1 / 32) mod 256.
  EXPECT_EQ(RowOf(Copy(kOneBit, 3, 1, 8, 1), 0)[0], std::uint8_t(0b11110000 * 8 + 0b00001111 / 32));
  // 9 wide: the second byte holds one pixel and seven bits from beyond it.
  EXPECT_EQ(RowOf(Copy(kOneBit, 1, 0, 9, 1), 0), (Bytes{0b01100111, 0b00011110, 0, 0}));
  // Past the source's last pixel byte the next byte counts as 0 (and is
  // never read: the block ends there).
  const Bytes exact = PackedDib({.width = 32, .height = 1, .bits = 1}, ColorTable({0, 0xFFFFFF}), {0, 0, 0, 0xFF});
  EXPECT_EQ(RowOf(Copy(exact, 25, 0, 7, 1), 0)[0], 0xFE);
}

TEST_F(RectCopyTest, AWholeImageCopyKeepsPixelsAndColoursWithTheLibrarysResolution) {
  const Bytes whole = Copy(kOneBit, 0, 0, 20, 2);
  ASSERT_EQ(whole.size(), kOneBit.size());
  BITMAPINFOHEADER h;
  std::memcpy(&h, whole.data(), sizeof h);
  EXPECT_EQ(h.biXPelsPerMeter, 2953);
  EXPECT_EQ(h.biYPelsPerMeter, 2953);
  EXPECT_EQ(h.biClrUsed, 2u);
  EXPECT_EQ(h.biClrImportant, 0u);
  EXPECT_EQ(h.biSizeImage, 8u);
  EXPECT_TRUE(std::equal(whole.begin() + 40, whole.end(), kOneBit.begin() + 40));
}

TEST_F(RectCopyTest, FourBitsAtAnOddColumnShiftTheNibbles) {
  const Bytes source = PackedDib({.width = 5, .height = 1, .bits = 4}, Bytes(64, 0), {0x12, 0x34, 0x50, 0});
  EXPECT_EQ(RowOf(Copy(source, 1, 0, 3, 1), 0), (Bytes{0x23, 0x45, 0, 0})) << "the last nibble is the source's next pixel";
  EXPECT_EQ(RowOf(Copy(source, 2, 0, 2, 1), 0), (Bytes{0x34, 0, 0, 0}));
}

TEST_F(RectCopyTest, EveryRectangleAtEveryDepthMatchesAPixelByPixelCopy) {
  std::mt19937 random(11);
  for (unsigned bits : {1u, 4u, 8u, 24u}) {
    const std::uint32_t width = 11, height = 4;
    const Bytes source = RandomDib(random, bits, width, height, bits == 24 ? 0 : 1u << bits);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t h = 1; y + h <= height; ++h) {
        for (std::uint32_t x = 0; x < width; ++x) {
          for (std::uint32_t w = 1; x + w <= width; ++w) {
            const Bytes copy = Copy(source, x, y, w, h);
            ASSERT_EQ(ViewOf(copy).header.biWidth, static_cast<LONG>(w));
            for (std::uint32_t cy = 0; cy < h; ++cy) {
              for (std::uint32_t cx = 0; cx < w; ++cx) {
                ASSERT_EQ(PixelColor(copy, cx, cy), PixelColor(source, x + cx, y + cy))
                    << bits << " bits, rectangle " << x << "," << y << " " << w << "x" << h;
              }
            }
          }
        }
      }
    }
  }
}

// Long rows go through the shifts sixteen and eight bytes at a time: every
// place of the first pixel in its byte, rows that end in each part, the
// rectangle reaching the source's last byte or not.
TEST_F(RectCopyTest, LongSubByteRowsMatchAPixelByPixelCopyAtEveryOffset) {
  std::mt19937 random(23);
  for (unsigned bits : {1u, 4u}) {
    const std::uint32_t width = 8 * 40 / bits, height = 3;  // 40 bytes a row
    const Bytes source = RandomDib(random, bits, width, height, 1u << bits);
    for (std::uint32_t x = 0; x < 24 / bits; ++x) {
      for (std::uint32_t w : {width - x, width - x - 1, 17 * 8 / bits + 1, 24 * 8 / bits - 1, 8 * 8 / bits}) {
        const Bytes copy = Copy(source, x, 1, w, 2);
        ASSERT_FALSE(copy.empty());
        for (std::uint32_t cy = 0; cy < 2; ++cy) {
          for (std::uint32_t cx = 0; cx < w; ++cx) {
            ASSERT_EQ(PixelColor(copy, cx, cy), PixelColor(source, x + cx, 1 + cy))
                << bits << " bits, x " << x << ", width " << w << ", pixel " << cx << "," << cy;
          }
        }
      }
    }
  }
}

TEST_F(RectCopyTest, RefusesWhatItCannotCopyWithoutLeavingTheSource) {
  struct Case { const char* name; Bytes source; DWORD x, y, width, height; };
  const Bytes two = ColorTable({0, 0xFFFFFF});
  const Case cases[] = {
      {"run-length encoded", PackedDib({.width = 4, .height = 1, .bits = 8, .compression = BI_RLE8, .clrUsed = 2}, two, {0, 1, 0, 0}), 0, 0, 1, 1},
      {"biSize 124", PackedDib({.width = 1, .height = 1, .bits = 24, .size = 124}, {}, Bytes(4, 0)), 0, 0, 1, 1},
      {"16 bits", PackedDib({.width = 1, .height = 1, .bits = 16}, {}, Bytes(4, 0)), 0, 0, 1, 1},
      {"past the right edge", kOneBit, 15, 0, 6, 1},
      {"past the top", kOneBit, 0, 1, 1, 2},
      {"wrapping past 2^32", kOneBit, 0xFFFFFFFF, 0, 2, 1},
      {"empty", kOneBit, 0, 0, 0, 1},
      {"rows beyond the block", PackedDib({.width = 8, .height = 9, .bits = 8, .clrUsed = 2}, two, Bytes(8, 0)), 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Copy(c.source, c.x, c.y, c.width, c.height).empty());
  }
  EXPECT_EQ(CopyDibRect(nullptr, 0, 0, 1, 1), nullptr);
}

TEST_F(RectCopyTest, TheResultsTableHasRoomForTheFullDepthAndNoMore) {
  // A 24-bit source with a colour table gives a result without one.
  const Bytes withTable = PackedDib({.width = 2, .height = 1, .bits = 24, .clrUsed = 3}, ColorTable({1, 2, 3}),
                                    {1, 2, 3, 4, 5, 6, 0, 0});
  const Bytes copy = Copy(withTable, 1, 0, 1, 1);
  EXPECT_EQ(ViewOf(copy).header.biClrUsed, 0u);
  EXPECT_EQ(copy.size(), 44u);
  EXPECT_EQ(PixelValue(copy, 0, 0), 0x060504u);
  // An 8-bit source with 17 colours: 17 entries, then the pixels; the block
  // keeps room for 256.
  const Bytes small = PackedDib({.width = 1, .height = 1, .bits = 8, .clrUsed = 17}, Bytes(68, 7), {5, 0, 0, 0});
  const Bytes copied = Copy(small, 0, 0, 1, 1);
  EXPECT_EQ(copied.size(), 40 + 1024 + 4u);
  EXPECT_EQ(ViewOf(copied).header.biClrUsed, 17u);
  EXPECT_EQ(PixelValue(copied, 0, 0), 5u);
}

}  // namespace
}  // namespace dibload::test
