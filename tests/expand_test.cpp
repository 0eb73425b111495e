// Widening palette images: the layout of each result, and every pixel keeping
// its colour.
#include "tests/support/dib_reference.h"

namespace dibload::test {
namespace {

class ExpandTest : public LeakCheckedTest {};

using Operation = HGLOBAL (*)(HGLOBAL);

struct Widened {
  Bytes block;
  BITMAPINFOHEADER header{};
};

// Runs `op` on a block holding `source`; checks that the source came back
// unlocked and byte for byte unchanged.
Widened Widen(Operation op, const Bytes& source) {
  HGLOBAL in = BlockOf(source);
  HGLOBAL out = op(in);
  EXPECT_EQ(BytesOf(in), source) << "the source is left as it was";
  EXPECT_EQ(dibload::testing::LockCount(in), 0u);
  GlobalFree(in);
  Widened result;
  if (out == nullptr) return result;
  EXPECT_EQ(dibload::testing::LockCount(out), 0u) << "handed back unlocked";
  result.block = BytesOf(out);
  std::memcpy(&result.header, result.block.data(), sizeof result.header);
  GlobalFree(out);
  return result;
}

struct LayoutCase {
  const char* name;
  Operation op;
  unsigned sourceBits;
  std::uint32_t width;
  std::uint32_t sourceColors;
  unsigned bits;
  std::uint32_t clrUsed, clrImportant, stride;
};

TEST_F(ExpandTest, EachStepAndChainLaysOutItsResultAsADibBlock) {
  const LayoutCase cases[] = {
      {"1 to 4, 1 wide", Dib1To4, 1, 1, 2, 4, 16, 2, 4},
      {"1 to 4, 9 wide", Dib1To4, 1, 9, 2, 4, 16, 2, 8},
      {"1 to 4, 33 wide", Dib1To4, 1, 33, 2, 4, 16, 2, 20},
      {"4 to 8, 3 wide", Dib4To8, 4, 3, 16, 8, 256, 16, 4},
      {"4 to 8, 5 colours", Dib4To8, 4, 32, 5, 8, 256, 5, 32},
      {"8 to 24", Dib8To24, 8, 5, 256, 24, 0, 0, 16},
      {"1 to 8", Dib1To8, 1, 9, 2, 8, 256, 16, 12},
      {"1 to 24", Dib1To24, 1, 9, 2, 24, 0, 0, 28},
      {"4 to 24", Dib4To24, 4, 4, 16, 24, 0, 0, 12},
  };
  std::mt19937 random(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = RandomDib(random, c.sourceBits, c.width, 3, c.sourceColors);
    const Widened r = Widen(c.op, source);
    ASSERT_FALSE(r.block.empty());
    const BITMAPINFOHEADER& h = r.header;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, static_cast<LONG>(c.width));
    EXPECT_EQ(h.biHeight, 3);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, c.bits);
    EXPECT_EQ(h.biCompression, BI_RGB);
    EXPECT_EQ(h.biSizeImage, c.stride * 3);
    EXPECT_EQ(h.biXPelsPerMeter, 1234);
    EXPECT_EQ(h.biYPelsPerMeter, 5678);
    EXPECT_EQ(h.biClrUsed, c.clrUsed);
    EXPECT_EQ(h.biClrImportant, c.clrImportant);
    EXPECT_EQ(r.block.size(), 40 + 4 * std::size_t{c.clrUsed} + c.stride * 3);
    // The source's entries first, in order; the rest of the table zero.
    const std::size_t copied = 4 * std::size_t{std::min(c.sourceColors, c.clrUsed)};
    EXPECT_TRUE(std::equal(r.block.begin() + 40, r.block.begin() + 40 + copied, source.begin() + 40));
    EXPECT_TRUE(std::all_of(r.block.begin() + 40 + copied, r.block.begin() + 40 + 4 * c.clrUsed,
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(ExpandTest, OneToFourSpreadsEachBitIntoANibble) {
  // 9 wide: two bytes of pixels a row; the bits past the width go along into
  // the padding nibbles.
  const Bytes source = PackedDib({.width = 9, .height = 1, .bits = 1}, ColorTable({0, 0xFFFFFF}),
                                 {0b10110001, 0b11000000, 0, 0});
  const Widened r = Widen(Dib1To4, source);
  const Bytes pixels(r.block.begin() + 104, r.block.end());
  EXPECT_EQ(pixels, (Bytes{0x10, 0x11, 0x00, 0x01, 0x11, 0x00, 0x00, 0x00}));
}

TEST_F(ExpandTest, FourToEightSplitsNibblesHighFirst) {
  const Bytes source = PackedDib({.width = 3, .height = 1, .bits = 4}, Bytes(64, 0), {0xAB, 0xC7, 0, 0});
  const Widened r = Widen(Dib4To8, source);
  EXPECT_EQ(Bytes(r.block.begin() + 1064, r.block.end()), (Bytes{0x0A, 0x0B, 0x0C, 0x07}))
      << "an odd width's last byte is the source's padding nibble";
}

TEST_F(ExpandTest, EightToTwentyFourWritesBlueGreenRedAndBlackPastTheTable) {
  const Bytes source = PackedDib({.width = 3, .height = 1, .bits = 8, .clrUsed = 2}, ColorTable({0x112233, 0x445566}),
                                 {1, 0, 2, 0});
  const Widened r = Widen(Dib8To24, source);
  EXPECT_EQ(Bytes(r.block.begin() + 40, r.block.end()),
            (Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ExpandTest, EveryWideningKeepsEveryPixelsColour) {
  const std::pair<Operation, unsigned> widenings[] = {{Dib1To4, 1}, {Dib1To8, 1}, {Dib1To24, 1}, {Dib4To8, 4},
                                                      {Dib4To24, 4}, {Dib8To24, 8}};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> size(1, 40);
  for (int round = 0; round < 30; ++round) {
    for (const auto& [op, bits] : widenings) {
      const std::uint32_t width = size(random), height = size(random) / 4 + 1;
      const std::uint32_t colors = std::uniform_int_distribution<std::uint32_t>(1, 1u << bits)(random);
      const Bytes source = RandomDib(random, bits, width, height, colors);
      const Widened r = Widen(op, source);
      ASSERT_FALSE(r.block.empty());
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          ASSERT_EQ(PixelColor(r.block, x, y), PixelColor(source, x, y))
              << bits << " bits, " << width << "x" << height << ", pixel " << x << "," << y;
        }
      }
    }
  }
}

TEST_F(ExpandTest, SourcesThatDoNotFitTheStepAreRefused) {
  struct Case { const char* name; Operation op; Bytes source; };
  const Bytes two = ColorTable({0, 0xFFFFFF});
  const Case cases[] = {
      {"4-bit RLE", Dib4To8, PackedDib({.width = 2, .height = 1, .bits = 4, .compression = BI_RLE4, .clrUsed = 2}, two, {0, 1, 0, 0})},
      {"8-bit RLE", Dib8To24, PackedDib({.width = 2, .height = 1, .bits = 8, .compression = BI_RLE8, .clrUsed = 2}, two, {0, 1, 0, 0})},
      {"4-bit RLE through a chain", Dib4To24, PackedDib({.width = 2, .height = 1, .bits = 4, .compression = BI_RLE4, .clrUsed = 2}, two, {0, 1, 0, 0})},
      {"another depth", Dib1To4, PackedDib({.width = 2, .height = 1, .bits = 4, .clrUsed = 2}, two, {0, 0, 0, 0})},
      {"24 bits to a chain of 1", Dib1To24, PackedDib({.width = 1, .height = 1, .bits = 24}, {}, {0, 0, 0, 0})},
      {"biSize 108", Dib8To24, PackedDib({.width = 1, .height = 1, .bits = 8, .clrUsed = 2, .size = 108}, two, {0, 0, 0, 0})},
      {"more rows than the block", Dib8To24, PackedDib({.width = 4, .height = 3, .bits = 8, .clrUsed = 2}, two, Bytes(8, 0))},
      {"more columns than the block", Dib1To4, PackedDib({.width = 40, .height = 2, .bits = 1}, two, Bytes(7, 0))},
      {"more colours than the block", Dib4To8, PackedDib({.width = 1, .height = 1, .bits = 4, .clrUsed = 1000}, two, Bytes(4, 0))},
      {"no rows", Dib8To24, PackedDib({.width = 1, .height = 0, .bits = 8, .clrUsed = 2}, two, {})},
      {"top-down rows", Dib8To24, PackedDib({.width = 1, .height = -1, .bits = 8, .clrUsed = 2}, two, Bytes(4, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Widen(c.op, c.source).block.empty());
  }
  for (Operation op : {Dib1To4, Dib4To8, Dib8To24, Dib1To8, Dib1To24, Dib4To24}) EXPECT_EQ(op(nullptr), nullptr);
}

TEST_F(ExpandTest, OneToFourDoesNotLookAtTheCompression) {
  const Bytes source = PackedDib({.width = 1, .height = 1, .bits = 1, .compression = 7}, ColorTable({0, 0xFFFFFF}),
                                 {0x80, 0, 0, 0});
  EXPECT_FALSE(Widen(Dib1To4, source).block.empty());
}

}  // namespace
}  // namespace dibload::test
