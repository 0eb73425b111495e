// The stand-in's graphics: device bitmaps made from every kind of packed DIB
// and read back, malformed DIBs refused without reading past their memory,
// palettes and the DC's palette matching.
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

// Builds packed DIBs byte by byte, makes device bitmaps from them and compares what reads back
// with pictures worked out by hand or by a second, plain decoding in the test. Make and RoundTrip
// carry that path; the two case tables feed it, one with DIBs that must survive it and one with
// DIBs that must be refused. The remaining tests call the palette, object and DC functions
// directly. All of them share dc_, borrowed after the base SetUp and given back before the base
// TearDown, so the fixture itself holds no DC when the base class finishes.
class GraphicsTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    dc_ = GetDC(nullptr);
  }
  void TearDown() override {
    ReleaseDC(nullptr, dc_);
    LeakCheckedTest::TearDown();
  }

  // Makes a device bitmap from `packed`, held in a global block of exactly
  // its size, with the pixels `pixelOffset` bytes in; 0 when refused.
  HBITMAP Make(const Bytes& packed, std::size_t pixelOffset) {
    // The header, the colour table and the pixels all lie in this one block, so p serves both as
    // the header and as the BITMAPINFO, and the pixels are found by offset alone.
    HGLOBAL block = BlockOf(packed);
    auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
    HBITMAP bitmap = CreateDIBitmap(dc_, reinterpret_cast<BITMAPINFOHEADER*>(p), CBM_INIT, p + pixelOffset,
                                    reinterpret_cast<BITMAPINFO*>(p), DIB_RGB_COLORS);
    // The block goes before the bitmap is returned, so whatever is read back later must come from
    // the bitmap's own copy of the pixels. It goes after a refusal as well, which leaves the
    // caller nothing to free.
    GlobalUnlock(block);
    GlobalFree(block);
    return bitmap;
  }

  // Makes the bitmap, reads it back as 0xRRGGBB values with the top row first, and deletes it. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  Rgb RoundTrip(const Bytes& packed, std::size_t pixelOffset) {
    HBITMAP bitmap = Make(packed, pixelOffset);
    EXPECT_NE(bitmap, nullptr);
    Rgb image = ReadBack24(bitmap);
    DeleteObject(bitmap);
    return image;
  }

  HDC dc_ = nullptr;
};

// Joins the parts in the order given; an empty part adds nothing.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// pixelOffset counts from the start of the header: 40 bytes for the header plus 4 for each colour
// or mask. Two colours give 48, four give 56, 256 give 1064, and three bit-field masks give 52.
struct RoundTripCase {
  const char* name;
  Bytes packed;
  std::size_t pixelOffset;
  Rgb expected;  // top row first
};

// Written as 0xRRGGBB, while a DIB stores blue first: A lies in memory as 0x30, 0x20, 0x10. The
// three channels of A and of B differ, so swapped channels show up.
constexpr std::uint32_t A = 0x102030, B = 0xF0E0D0, C = 0x00FF00, D = 0x0000FF;

// Rows are stored bottom row first unless the height is negative, so the first stored row is the
// last one in expected. In the 1-bit case the bytes 0b10100000, 0b10000000 are the bottom row, B A
// B A A A A A B, and the row starting 0b01000000 is the top one. Each row is padded to a multiple
// of four bytes.
std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases;
  // 1 bit, 9 wide: the second byte of each row holds one pixel.
  cases.push_back({"1 bit", PackedDib({.width = 9, .height = 2, .bits = 1, .clrUsed = 2}, ColorTable({A, B}),
                                      {0b10100000, 0b10000000, 0, 0, 0b01000000, 0, 0, 0}),
                   48, {9, 2, {A, B, A, A, A, A, A, A, A, B, A, B, A, A, A, A, A, B}}});
  // The high nibble is the left pixel: 0x01, 0x20 gives the indices 0, 1, 2, that is A B C in the
  // bottom row, and the last nibble is padding.
  cases.push_back({"4 bits, 3 wide", PackedDib({.width = 3, .height = 2, .bits = 4, .clrUsed = 4},
                                               ColorTable({A, B, C, D}), {0x01, 0x20, 0, 0, 0x33, 0x10, 0, 0}),
                   56, {3, 2, {D, D, B, A, B, C}}});
  // A colour count of 0 at 8 bits stands for the full 256 entries, so the table is filled up to
  // 1024 bytes although three colours are used; with a shorter one the pixels would not start at
  // 40 + 1024.
  cases.push_back({"8 bits, biClrUsed 0", PackedDib({.width = 3, .height = 1, .bits = 8}, [] {
                     Bytes t = ColorTable({A, B, C});
                     t.resize(1024, 0);
                     return t;
                   }(), {2, 1, 0, 0}),
                   1064, {3, 1, {C, B, A}}});
  // The negative height puts the first stored row on top: 0, 1 becomes A B in the first row of
  // expected.
  cases.push_back({"8 bits, top-down", PackedDib({.width = 2, .height = -2, .bits = 8, .clrUsed = 2},
                                                 ColorTable({A, B}), {0, 1, 0, 0, 1, 1, 0, 0}),
                   48, {2, 2, {A, B, B, B}}});
  // Five bits are widened to eight: 0x7C00 has red at 31, which becomes 255, and 0x0001 has blue
  // at 1, which becomes 8.
  cases.push_back({"16 bits 5-5-5", PackedDib({.width = 2, .height = 1, .bits = 16}, {}, {0x00, 0x7C, 0x01, 0x00}),
                   40, {2, 1, {0xFF0000, 0x000008}}});
  // Green has six bits here, so its lowest step is finer: 0x0020 is green 1 of 63 and becomes 4,
  // where one step of five bits gives 8. 0xF81F fills red and blue.
  cases.push_back({"16 bits 5-6-5 bit fields",
                   PackedDib({.width = 2, .height = 1, .bits = 16, .compression = BI_BITFIELDS},
                             Concat({[] { Bytes m; Put32(m, 0xF800); Put32(m, 0x07E0); Put32(m, 0x001F); return m; }()}),
                             {0x20, 0x00, 0x1F, 0xF8}),
                   52, {2, 1, {0x000400, 0xFF00FF}}});
  // Two pixels take 6 bytes and the row 8. The two zeros after the first row must be skipped, or
  // the second row would start two bytes early.
  cases.push_back({"24 bits, padded rows", PackedDib({.width = 2, .height = 2, .bits = 24}, {},
                                                    {0x30, 0x20, 0x10, 0xD0, 0xE0, 0xF0, 0, 0,
                                                     0xFF, 0, 0, 0, 0xFF, 0, 0, 0}),
                   40, {2, 2, {D, C, A, B}}});
  cases.push_back({"32 bits, fourth byte ignored", PackedDib({.width = 1, .height = 1, .bits = 32}, {}, {0x30, 0x20, 0x10, 0x99}),
                   40, {1, 1, {A}}});
  // The bytes read as the little-endian value 0x10203000; the masks take red from the top byte,
  // then green, then blue, and the lowest byte belongs to no channel.
  cases.push_back({"32 bits, x-b-g-r bit fields",
                   PackedDib({.width = 1, .height = 1, .bits = 32, .compression = BI_BITFIELDS},
                             [] { Bytes m; Put32(m, 0xFF000000); Put32(m, 0x00FF0000); Put32(m, 0x0000FF00); return m; }(),
                             {0x00, 0x30, 0x20, 0x10}),
                   52, {1, 1, {0x102030}}});
  // RLE8: a run of 3, an absolute run of 3 (odd: one pad byte), end of line,
  // a delta of (1, 1) that skips a pixel and a row, a run of 1, end of bitmap.
  // Skipped pixels are black, as the system leaves them.
  {
    // The end of line leaves the position at x 0 of the middle row; the delta moves it to x 1 of
    // the top row, where the run of 1 puts C. Hence C stands second in expected and the whole
    // middle row is 0.
    Bytes rle = {3, 1, 0, 3, 2, 3, 1, 0, 0, 0, 0, 2, 1, 1, 1, 2, 0, 1};
    cases.push_back({"RLE8 with every escape",
                     PackedDib({.width = 6, .height = 3, .bits = 8, .compression = BI_RLE8,
                                .sizeImage = static_cast<std::uint32_t>(rle.size()), .clrUsed = 4},
                               ColorTable({A, B, C, D}), rle),
                     56, {6, 3, {0, C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, B, B, B, C, D, B}}});
  }
  // RLE4: a run of 5 alternating nibbles, an absolute run of 5 (3 bytes and a
  // pad), end of line, a delta, a run of 2, end of bitmap.
  {
    // The run 5, 0x12 alternates the nibbles 1 and 2 and gives B C B C B; the absolute nibbles 3,
    // 0, 1, 2, 3 finish the row with D A B C D. The delta of (3, 0) then leaves three black pixels
    // before the two of index 1.
    Bytes rle = {5, 0x12, 0, 5, 0x30, 0x12, 0x30, 0, 0, 0, 0, 2, 3, 0, 2, 0x11, 0, 1};
    cases.push_back({"RLE4 with every escape",
                     PackedDib({.width = 10, .height = 2, .bits = 4, .compression = BI_RLE4,
                                .sizeImage = static_cast<std::uint32_t>(rle.size()), .clrUsed = 4},
                               ColorTable({A, B, C, D}), rle),
                     56, {10, 2, {0, 0, 0, B, B, 0, 0, 0, 0, 0, B, C, B, C, B, D, A, B, C, D}}});
  }
  {
    // The short header has 16-bit sizes and no field for a colour count, so at 8 bits the table
    // has all 256 entries of three bytes and the pixels start at 12 + 768 = 780.
    Bytes core;
    Put32(core, 12);
    Put16(core, 2);
    Put16(core, 1);
    Put16(core, 1);
    Put16(core, 8);
    core.insert(core.end(), {0x30, 0x20, 0x10, 0xD0, 0xE0, 0xF0});  // 3-byte entries
    core.resize(12 + 3 * 256, 0);
    core.insert(core.end(), {1, 0, 0, 0});
    cases.push_back({"12-byte core header", core, 12 + 3 * 256, {2, 1, {B, A}}});
  }
  // Encoders that count a row's padding as pixels: what lands there is dropped.
  {
    // A row of 3 pixels has a stride of 4, so the fourth pixel of the run, and the fourth of the
    // absolute run 1, 0, 1, 0, falls into the padding. The bottom row is B B B and the top row B A
    // B. A run beyond the stride is refused instead; see longRun below.
    Bytes rle = {4, 1, 0, 0, 0, 4, 1, 0, 1, 0, 0, 1};
    cases.push_back({"RLE8 runs into the row padding",
                     PackedDib({.width = 3, .height = 2, .bits = 8, .compression = BI_RLE8,
                                .sizeImage = static_cast<std::uint32_t>(rle.size()), .clrUsed = 2},
                               ColorTable({A, B}), rle),
                     48, {3, 2, {B, A, B, B, B, B}}});
  }
  return cases;
}

TEST_F(GraphicsTest, EveryKindOfDibReadsBackExactly) {
  for (const auto& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTrip(c.packed, c.pixelOffset), c.expected);
  }
}

// 24-bit rows go sixteen pixels at a time where the processor can, the rest
// one by one: every width around those groups, and a bitmap large enough to
// be mapped rather than taken from the heap.
TEST_F(GraphicsTest, TwentyFourBitRowsOfEveryWidthReadBackExactly) {
  // A fixed seed gives the same pixels on every run, so a failure can be repeated. The bytes are
  // taken from bits 16 to 23 because the low bits of such a generator repeat after short periods.
  std::uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<std::uint8_t>(seed >> 16); };
  std::vector<std::pair<int, int>> sizes;
  for (int width = 1; width <= 49; ++width) sizes.push_back({width, 3});
  sizes.push_back({2900, 2900});  // 34 MB of screen pixels
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(width);
    // Rounds the row up to four bytes: width 1 takes 4 bytes, width 5 takes 15 and is padded to
    // 16.
    const std::size_t stride = (std::size_t(width) * 3 + 3) / 4 * 4;
    Bytes pixels(stride * height);
    Rgb expected{width, height, {}};
    for (int row = 0; row < height; ++row) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = pixels.data() + row * stride + 3 * x;
        p[0] = next(), p[1] = next(), p[2] = next();
      }
    }
    for (int y = 0; y < height; ++y) {  // top row first: the last stored row
      const std::uint8_t* row = pixels.data() + (height - 1 - y) * stride;
      for (int x = 0; x < width; ++x) {
        // Puts the stored blue, green, red together as 0xRRGGBB, the form in which the picture is
        // read back.
        expected.pixels.push_back(std::uint32_t{row[3 * x + 2]} << 16 | std::uint32_t{row[3 * x + 1]} << 8 |
                                  row[3 * x]);
      }
    }
    const Rgb image = RoundTrip(PackedDib({.width = width, .height = height, .bits = 24}, {}, pixels), 40);
    // Compared as one truth value, so a mismatch in the 2900 x 2900 picture does not print 8.4
    // million pixels.
    EXPECT_TRUE(image == expected);
  }
}

// 1- and 4-bit rows go a whole byte's pixels at a time, the rest of a row
// one by one, and 8-bit rows pixel by pixel: every width around those
// groups (and around the lengths of vector registers, should the rows ever
// go by them) and the colours of every index.
TEST_F(GraphicsTest, IndexedRowsOfEveryWidthReadBackExactly) {
  std::uint32_t seed = 99;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<std::uint8_t>(seed >> 16); };
  for (unsigned bits : {1u, 4u, 8u}) {
    const unsigned colors = 1u << bits;
    std::vector<std::uint32_t> table;
    // The low byte is 3 * (i + 1) modulo 256, which differs for all 256 indices, so a pixel
    // decoded to the wrong index cannot read back as the right colour. Index 0 gives 0x010203 and
    // index 1 gives 0x420406.
    for (unsigned i = 0; i < colors; ++i) table.push_back((0x010203u * (i + 1) + 0x400000u * (i % 3)) & 0xFFFFFF);
    Bytes tableBytes;
    for (std::uint32_t c : table) Put32(tableBytes, c);
    std::vector<int> widths;
    for (int width = 1; width <= 40; ++width) widths.push_back(width);
    for (int width : {63, 64, 65, 127, 128, 129, 200}) widths.push_back(width);
    for (int width : widths) {
      SCOPED_TRACE(std::to_string(bits) + " bits, width " + std::to_string(width));
      const int height = 2;
      // Counts in bits and rounds up to 32: width 9 at 4 bits is 36 bits and takes 8 bytes, width
      // 33 at 1 bit takes 8 as well.
      const std::size_t stride = (std::size_t(width) * bits + 31) / 32 * 4;
      Bytes pixels(stride * height);
      // Fills the padding and the unused bits of a row's last byte too, so a decoder that took
      // pixels from there would not find zeros.
      for (auto& b : pixels) b = next();
      Rgb expected{width, height, {}};
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels.data() + (height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
          // The leftmost pixel lies in the highest bits. At 1 bit, x 9 is bit 6 of the second
          // byte; at 4 bits, x 3 is the low nibble of the second byte. This decodes one pixel at a
          // time, whatever grouping the tested code uses.
          const unsigned index = bits == 1   ? row[x / 8] >> (7 - x % 8) & 1
                                 : bits == 4 ? row[x / 2] >> (x % 2 ? 0 : 4) & 0xF
                                             : row[x];
          expected.pixels.push_back(table[index]);
        }
      }
      const Rgb image = RoundTrip(
          PackedDib({.width = width, .height = height, .bits = bits, .clrUsed = colors}, tableBytes, pixels),
          40 + 4 * colors);
      EXPECT_TRUE(image == expected);
    }
  }
}

// The DIB lies in a vector, not in a block from GlobalAlloc, so no global block gives its size. It
// must still be accepted, while a pixel address of 64, which is not mapped, must give a null
// bitmap and not a crash.
TEST_F(GraphicsTest, DibsOutsideGlobalMemoryAreCheckedByTheirReadability) {
  const Bytes packed = PackedDib({.width = 1, .height = 1, .bits = 24}, {}, {0x30, 0x20, 0x10, 0});
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(packed.data());
  HBITMAP bitmap = CreateDIBitmap(dc_, header, CBM_INIT, packed.data() + 40,
                                  reinterpret_cast<const BITMAPINFO*>(packed.data()), DIB_RGB_COLORS);
  EXPECT_EQ(ReadBack24(bitmap), (Rgb{1, 1, {A}}));
  DeleteObject(bitmap);
  EXPECT_EQ(CreateDIBitmap(dc_, header, CBM_INIT, reinterpret_cast<const void*>(std::uintptr_t{64}),
                           reinterpret_cast<const BITMAPINFO*>(packed.data()), DIB_RGB_COLORS),
            nullptr);
}

// pixelOffset still follows whatever is packed before the pixels, even when that is the malformed
// part: 41 after a table of one byte, 44 when only four bytes of masks are there.
struct MalformedCase {
  const char* name;
  Bytes packed;
  std::size_t pixelOffset;
};

std::vector<MalformedCase> MalformedCases() {
  const Bytes gray = ColorTable({A, B});
  // A run of 9 in a row 8 wide: the stride is 8 too, so there is no padding to take the ninth
  // pixel.
  Bytes longRun = {9, 1, 0, 1};
  // The delta goes up two rows in a picture of one row, and a pixel follows.
  Bytes pastTop = {0, 2, 0, 2, 1, 1, 0, 1};
  // The end of line closes the only row, so the run after it has no row to go to.
  Bytes afterLastRow = {0, 0, 1, 1, 0, 1};
  Bytes absolutePastRow = {0, 5, 1, 1, 1, 1, 1, 0, 0, 1};  // 5 pixels where the stride holds 4
  // One row of RLE8 with biSizeImage set to the true length of the data, so that the refusal comes
  // from the codes and not from the size.
  auto rle8 = [&](const Bytes& data, int width) {
    return PackedDib({.width = width, .height = 1, .bits = 8, .compression = BI_RLE8,
                      .sizeImage = static_cast<std::uint32_t>(data.size()), .clrUsed = 2},
                     gray, data);
  };
  auto masks = [](std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    Bytes m;
    Put32(m, r);
    Put32(m, g);
    Put32(m, b);
    return m;
  };
  // Some cases miss by little: rows of 12 bytes times 2 need 24 and the block holds 23. A colour
  // count of 0 at 8 bits asks for 1024 bytes of table where 8 are present. The mask 0xF100 has
  // bits 12 to 15 and bit 8, with a gap between them. The last case asks for 2^40 pixels and
  // brings one byte.
  return {
      {"header size 41", PackedDib({.width = 1, .height = 1, .bits = 24, .size = 41}, {0}, {0, 0, 0, 0}), 41},
      {"width 0", PackedDib({.width = 0, .height = 1, .bits = 24}, {}, {0, 0, 0, 0}), 40},
      {"height 0", PackedDib({.width = 1, .height = 0, .bits = 24}, {}, {0, 0, 0, 0}), 40},
      {"2 bits per pixel", PackedDib({.width = 1, .height = 1, .bits = 2, .clrUsed = 2}, gray, {0, 0, 0, 0}), 48},
      {"two planes", PackedDib({.width = 1, .height = 1, .bits = 24, .planes = 2}, {}, {0, 0, 0, 0}), 40},
      {"rows beyond the block", PackedDib({.width = 4, .height = 2, .bits = 24}, {}, Bytes(12 * 2 - 1, 0)), 40},
      {"colour table beyond the block", PackedDib({.width = 1, .height = 1, .bits = 8}, gray, {}), 48},
      {"RLE top-down", PackedDib({.width = 1, .height = -1, .bits = 8, .compression = BI_RLE8, .sizeImage = 2,
                                  .clrUsed = 2}, gray, {0, 1}), 48},
      {"RLE8 at 4 bits", PackedDib({.width = 1, .height = 1, .bits = 4, .compression = BI_RLE8, .sizeImage = 2,
                                    .clrUsed = 2}, gray, {0, 1}), 48},
      {"RLE run past the row", rle8(longRun, 8), 48},
      {"RLE absolute run past the row", rle8(absolutePastRow, 2), 48},
      {"RLE delta past the image", rle8(pastTop, 4), 48},
      {"RLE pixels after the last row", rle8(afterLastRow, 4), 48},
      {"bit fields without a mask", PackedDib({.width = 1, .height = 1, .bits = 16, .compression = BI_BITFIELDS},
                                              masks(0xF800, 0, 0x1F), {0, 0, 0, 0}), 52},
      {"bit fields with a gap", PackedDib({.width = 1, .height = 1, .bits = 16, .compression = BI_BITFIELDS},
                                          masks(0xF100, 0x07E0, 0x1F), {0, 0, 0, 0}), 52},
      {"bit fields at 24 bits", PackedDib({.width = 1, .height = 1, .bits = 24, .compression = BI_BITFIELDS},
                                          masks(0xFF0000, 0xFF00, 0xFF), {0, 0, 0, 0}), 52},
      {"masks beyond the block", PackedDib({.width = 1, .height = 1, .bits = 16, .compression = BI_BITFIELDS},
                                           {0, 0, 0, 0}, {}), 44},
      {"a picture too large for any screen", PackedDib({.width = 1 << 20, .height = 1 << 20, .bits = 1}, gray, {0}), 48},
  };
}

TEST_F(GraphicsTest, MalformedDibsGiveNoBitmap) {
  for (const auto& c : MalformedCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Make(c.packed, c.pixelOffset), nullptr);
  }
}

// Run-length data that stops early is not refused, unlike uncompressed rows that are too short:
// the pixels it did not reach stay black.
TEST_F(GraphicsTest, RleDataIsReadNoFurtherThanItsBlock) {
  // biSizeImage claims more than the block holds: the run that would follow
  // lies outside, and the data ends (as if at end of bitmap) at the block.
  Bytes packed = PackedDib({.width = 4, .height = 1, .bits = 8, .compression = BI_RLE8, .sizeImage = 1000,
                            .clrUsed = 2}, ColorTable({A, B}), {2, 1});
  EXPECT_EQ(RoundTrip(packed, 48), (Rgb{4, 1, {B, B, 0, 0}})) << "the rest skipped: black";
}

TEST_F(GraphicsTest, PalettesKeepEveryEntryUpToTheirSize) {
  for (unsigned count : {2u, 16u, 256u, 257u}) {
    SCOPED_TRACE(count);
    // Four bytes for the version and the count, then four for each entry; LOGPALETTE itself
    // declares room for one entry only. 257 goes one past what an 8-bit index can reach.
    std::vector<std::uint8_t> storage(4 + 4 * count);
    auto* description = reinterpret_cast<LOGPALETTE*>(storage.data());
    description->palVersion = 0x300;
    description->palNumEntries = static_cast<WORD>(count);
    for (unsigned i = 0; i < count; ++i) description->palPalEntry[i] = {std::uint8_t(i), std::uint8_t(i / 2), 7, 0};
    HPALETTE palette = CreatePalette(description);
    ASSERT_NE(palette, nullptr);
    WORD stored = 0;
    // For a palette GetObject gives the entry count as one WORD, hence the 2 bytes returned.
    EXPECT_EQ(GetObjectA(palette, sizeof stored, &stored), 2);
    EXPECT_EQ(stored, count);
    std::vector<PALETTEENTRY> entries(count);
    EXPECT_EQ(GetPaletteEntries(palette, 0, count, entries.data()), count);
    EXPECT_EQ(entries.back().peRed, std::uint8_t(count - 1));
    // Starting at entry 1, a request for count entries runs one past the end; the call gives those
    // that exist and returns their number.
    EXPECT_EQ(GetPaletteEntries(palette, 1, count, entries.data()), count - 1) << "cut at the palette's end";
    EXPECT_NE(DeleteObject(palette), 0);
  }
  LOGPALETTE otherVersion{0x200, 1, {{7, 0, 0, 0}}};  // the system takes any version word
  HPALETTE palette = CreatePalette(&otherVersion);
  ASSERT_NE(palette, nullptr);
  PALETTEENTRY entry{};
  EXPECT_EQ(GetPaletteEntries(palette, 0, 1, &entry), 1u);
  EXPECT_EQ(entry.peRed, 7);
  DeleteObject(palette);
}

TEST_F(GraphicsTest, GetObjectTellsPalettesFromBitmapsAndRefusesOtherHandles) {
  // Three 24-bit pixels take 9 bytes, padded to 12, so two rows are the 24 bytes given.
  HBITMAP bitmap = Make(PackedDib({.width = 3, .height = 2, .bits = 24}, {}, Bytes(24, 0)), 40);
  BITMAP record{};
  EXPECT_EQ(GetObjectA(bitmap, sizeof record, &record), static_cast<int>(sizeof record));
  EXPECT_EQ(record.bmWidth, 3);
  EXPECT_EQ(record.bmHeight, 2);
  // The device bitmap has the screen's 32 bits per pixel, whatever the depth of the DIB it came
  // from.
  EXPECT_EQ(record.bmBitsPixel, 32);
  WORD count = 0;
  EXPECT_EQ(GetObjectA(bitmap, sizeof count, &count), 0) << "a WORD holds no BITMAP";
  EXPECT_EQ(GetObjectA(reinterpret_cast<HGDIOBJ>(std::uintptr_t{12345}), sizeof count, &count), 0);
  // A bitmap passed as a palette has no entries to give, so the null buffer is not written to.
  EXPECT_EQ(GetPaletteEntries(reinterpret_cast<HPALETTE>(bitmap), 0, 1, nullptr), 0u);
  DeleteObject(bitmap);
  EXPECT_EQ(DeleteObject(bitmap), 0) << "deleted once";
}

TEST_F(GraphicsTest, LowDepthReadBackMatchesAgainstTheSelectedPalette) {
  // Stored blue first, the pixels are a red of 0xF0, a green of 10 F0 10 and white. None but the
  // white is exactly in the palette below, so the first two test the nearest match.
  HBITMAP bitmap = Make(PackedDib({.width = 3, .height = 1, .bits = 24}, {},
                                  {0x00, 0x00, 0xF0, 0x10, 0xF0, 0x10, 0xFF, 0xFF, 0xFF, 0, 0, 0}),
                        40);
  LOGPALETTE* description = static_cast<LOGPALETTE*>(std::malloc(4 + 4 * 3));
  description->palVersion = 0x300;
  description->palNumEntries = 3;
  description->palPalEntry[0] = {255, 255, 255, 0};
  description->palPalEntry[1] = {255, 0, 0, 0};
  description->palPalEntry[2] = {0, 255, 0, 0};
  HPALETTE palette = CreatePalette(description);
  std::free(description);
  // SelectPalette returns the palette selected before; it is kept to be put back before this one
  // is deleted.
  HPALETTE stock = SelectPalette(dc_, palette, 0);
  EXPECT_EQ(stock, GetStockObject(DEFAULT_PALETTE));

  // GetDIBits writes a colour table after the header at 8 bits and below, so room for all 256
  // entries must follow it.
  struct { BITMAPINFOHEADER header; RGBQUAD colors[256]; } info{};
  info.header = {40, 3, 1, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
  std::uint8_t bits8[4] = {};
  EXPECT_EQ(GetDIBits(dc_, bitmap, 0, 1, bits8, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 1);
  // Red is nearest to entry 1, green to entry 2, and white is entry 0.
  EXPECT_EQ((std::vector<int>{bits8[0], bits8[1], bits8[2]}), (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(info.colors[1].rgbRed, 255);
  EXPECT_EQ(info.colors[3].rgbRed, 0) << "entries past the palette are zero";

  info.header.biBitCount = 4;
  std::uint8_t bits4[4] = {};
  EXPECT_EQ(GetDIBits(dc_, bitmap, 0, 1, bits4, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 1);
  // The same indices, two to a byte with the left pixel in the high nibble: 1 and 2 make 0x12, and
  // the 0 of the white pixel follows in the next byte.
  EXPECT_EQ(bits4[0], 0x12);
  EXPECT_EQ(bits4[1], 0x00);

  SelectPalette(dc_, stock, 0);
  info.header.biBitCount = 1;
  std::uint8_t bits1[4] = {};
  EXPECT_EQ(GetDIBits(dc_, bitmap, 0, 1, bits1, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 1);
  // Both the red and the green are nearer to black than to white, so only the third pixel sets its
  // bit.
  EXPECT_EQ(bits1[0], 0b00100000) << "the stock palette reads back as black and white";

  info.header.biBitCount = 32;
  std::uint32_t bits32[3] = {};
  EXPECT_EQ(GetDIBits(dc_, bitmap, 0, 1, bits32, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 1);
  // At 32 bits no palette is matched and the exact colour returns; the mask leaves the fourth byte
  // out of the comparison.
  EXPECT_EQ(bits32[0] & 0xFFFFFF, 0xF00000u);

  info.header.biWidth = 4;
  EXPECT_EQ(GetDIBits(dc_, bitmap, 0, 1, bits32, reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS), 0)
      << "another width is refused";
  DeleteObject(bitmap);
  DeleteObject(palette);
}

TEST_F(GraphicsTest, DcsAreCountedUntilGivenBack) {
  // Counted from a starting value because the fixture already holds a DC of its own. The second
  // release of the same DC must return 0 and leave the count alone.
  const auto before = dibload::testing::Live().borrowedDcs;
  HDC extra = GetDC(nullptr);
  EXPECT_EQ(dibload::testing::Live().borrowedDcs, before + 1);
  EXPECT_EQ(ReleaseDC(nullptr, extra), 1);
  EXPECT_EQ(ReleaseDC(nullptr, extra), 0);
  EXPECT_EQ(dibload::testing::Live().borrowedDcs, before);
}

}  // namespace
}  // namespace dibload::test
