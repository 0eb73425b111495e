// The block helpers: the stride rule, colour counts, pixel offsets and
// duplication.
#include "dib/dib_block.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

// The fixture adds no state of its own, so each test builds its own blocks and frees every global
// handle it obtains.
class DibBlockTest : public LeakCheckedTest {};

// A row's bits are rounded up to whole 32-bit units: 33 pixels at 1 bit need two units, so 8
// bytes, and 5 pixels at 24 bits take 15 bytes, padded to 16.
TEST_F(DibBlockTest, StrideRoundsRowsUpToFourBytes) {
  struct Case { std::int64_t width; unsigned bits; std::uint32_t stride; };
  for (const Case& c : {Case{1, 1, 4}, Case{32, 1, 4}, Case{33, 1, 8}, Case{4, 24, 12}, Case{5, 24, 16},
                        Case{3, 4, 4}, Case{9, 4, 8}, Case{1, 8, 4}, Case{5, 8, 8}, Case{3, 16, 8}, Case{1, 32, 4}}) {
    EXPECT_EQ(dib::RowStride(c.width, c.bits), c.stride) << c.width << " x " << c.bits;
  }
  // A width of zero or less yields an empty result, not a stride of 0.
  EXPECT_FALSE(dib::RowStride(0, 8));
  EXPECT_FALSE(dib::RowStride(-1, 8));
  EXPECT_FALSE(dib::RowStride(0x7FFFFFFF, 24)) << "a row of 2^31 bytes or more";
}

// The pixels start after the 40-byte header and 4 bytes per colour, so 4 bits with biClrUsed 3
// gives 40 + 12 = 52. A biClrUsed of 0 means the full table up to 8 bits and none at 24 or 32, yet
// a nonzero count still moves the pixels at 24 bits.
TEST_F(DibBlockTest, ColorCountAndPixelOffsetFollowBiClrUsedAndTheDepth) {
  struct Case { unsigned bits; std::uint32_t clrUsed; std::uint32_t colors; std::size_t offset; };
  for (const Case& c : {Case{1, 0, 2, 48}, Case{4, 0, 16, 104}, Case{4, 3, 3, 52}, Case{8, 0, 256, 1064},
                        Case{8, 17, 17, 108}, Case{24, 0, 0, 40}, Case{24, 5, 5, 60}, Case{32, 0, 0, 40}}) {
    const Bytes header = InfoHeader({.width = 1, .height = 1, .bits = c.bits, .clrUsed = c.clrUsed});
    EXPECT_EQ(DibColorCount(header.data()), c.colors) << c.bits << " bits, biClrUsed " << c.clrUsed;
    EXPECT_EQ(static_cast<const std::uint8_t*>(DibPixels(header.data())) - header.data(),
              static_cast<std::ptrdiff_t>(c.offset));
  }
}

TEST_F(DibBlockTest, AnUnreadableHeaderHasNoColoursAndNoPixels) {
  EXPECT_EQ(DibColorCount(nullptr), 0u);
  EXPECT_EQ(DibPixels(nullptr), nullptr);
  HGLOBAL block = GlobalAlloc(GHND, 39);  // one byte short of a header
  void* p = GlobalLock(block);
  EXPECT_EQ(DibColorCount(p), 0u);
  EXPECT_EQ(DibPixels(p), nullptr);
  GlobalUnlock(block);
  GlobalFree(block);
}

TEST_F(DibBlockTest, DuplicateCopiesTheWholeBlockAndLeavesTheSource) {
  // Two 24-bit pixels fill 6 bytes, and the two zeros pad the row to 8.
  Bytes packed = PackedDib({.width = 2, .height = 1, .bits = 24}, {}, {1, 2, 3, 4, 5, 6, 0, 0});
  HGLOBAL source = BlockOf(packed, 13);  // bytes beyond the pixels travel too
  {
    // Marking the very last byte exposes a copy whose length was worked out from the header
    // instead of from GlobalSize.
    auto* p = static_cast<std::uint8_t*>(GlobalLock(source));
    p[GlobalSize(source) - 1] = 0x5A;
    GlobalUnlock(source);
  }
  const Bytes before = BytesOf(source);
  HGLOBAL copy = DuplicateBlock(source);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  EXPECT_EQ(GlobalSize(copy), GlobalSize(source));
  EXPECT_EQ(BytesOf(copy), before);
  EXPECT_EQ(BytesOf(source), before);
  EXPECT_EQ(dibload::testing::LockCount(copy), 0u);
  EXPECT_EQ(dibload::testing::LockCount(source), 0u);
  EXPECT_EQ(DuplicateBlock(nullptr), nullptr);
  // With the allocation made to fail, the duplicate must return null and still leave the source
  // unlocked.
  dibload::testing::FailAllocation(1);
  EXPECT_EQ(DuplicateBlock(source), nullptr);
  EXPECT_EQ(dibload::testing::LockCount(source), 0u);
  GlobalFree(copy);
  GlobalFree(source);
}

TEST_F(DibBlockTest, SizesFromHeadersRefuseOverflow) {
  // The first two arguments are multiplied and the third is added: 4 * 10 + 40 = 80. The next two
  // cases both reach 2^32, one through the product and one through the addition, which 32 bits
  // can't hold.
  EXPECT_EQ(dib::CheckedSize(4, 10, 40), 80u);
  EXPECT_FALSE(dib::CheckedSize(0x10000, 0x10000));
  EXPECT_FALSE(dib::CheckedSize(0xFFFFFFFF, 1, 1));
  // One row alone would need 3 * 2^30 bytes here, before the height is even counted.
  EXPECT_FALSE(dib::MeasureDib(dibload::dib::ReadHeader(
      InfoHeader({.width = 0x40000000, .height = 0x40000000, .bits = 24}).data())));
}

}  // namespace
}  // namespace dibload::test
