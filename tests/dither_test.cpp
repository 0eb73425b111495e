// Reduction to one bit: the worked examples of the diffusion arithmetic, the
// result's layout, and which operations spoil their source.
#include "dib/dither_wavefront.h"
#include "tests/support/dib_reference.h"

namespace dibload::test {
namespace {

class DitherTest : public LeakCheckedTest {};

// A 24-bit block of grey levels (or 0xRRGGBB when above 255), stored rows
// given bottom row first.
Bytes Grey24(std::uint32_t width, const std::vector<std::vector<std::uint32_t>>& rows) {
  const std::size_t stride = (width * 3 + 3) / 4 * 4;
  Bytes pixels(stride * rows.size(), 0);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t v = rows[y][x];
      const std::uint32_t rgb = v <= 255 ? v * 0x010101 : v;
      pixels[y * stride + 3 * x] = rgb & 0xFF;
      pixels[y * stride + 3 * x + 1] = rgb >> 8 & 0xFF;
      pixels[y * stride + 3 * x + 2] = rgb >> 16 & 0xFF;
    }
  }
  return PackedDib({.width = static_cast<std::int32_t>(width), .height = static_cast<std::int32_t>(rows.size()),
                    .bits = 24, .xPels = 11, .yPels = 22},
                   {}, pixels);
}

struct Dithered {
  Bytes result;      // the 1-bit block
  Bytes sourceAfter; // the source block afterwards
};

Dithered Dither(HGLOBAL (*op)(HGLOBAL), const Bytes& source) {
  HGLOBAL in = BlockOf(source);
  HGLOBAL out = op(in);
  Dithered d{out ? BytesOf(out) : Bytes{}, BytesOf(in)};
  EXPECT_EQ(dibload::testing::LockCount(in), 0u);
  GlobalFree(out);
  GlobalFree(in);
  return d;
}

// The bytes of stored row y of a 1-bit result.
Bytes Row(const Bytes& result, std::size_t y) {
  const std::size_t stride = ViewOf(result).stride;
  return Bytes(result.begin() + 48 + y * stride, result.begin() + 48 + (y + 1) * stride);
}

struct WorkedExample {
  const char* name;
  std::uint32_t width;
  std::vector<std::vector<std::uint32_t>> rows;  // stored order
  std::vector<Bytes> bits;                       // the result's rows
  std::vector<std::vector<std::uint32_t>> after; // the source's grey levels afterwards
};

TEST_F(DitherTest, WorkedExamplesOfTheDiffusion) {
  const WorkedExample examples[] = {
      {"white and black carry no error", 2, {{255, 0}}, {{0x80, 0, 0, 0}}, {{255, 0}}},
      {"grey 128: white, -47 right", 2, {{128, 128}}, {{0x80, 0, 0, 0}}, {{128, 81}}},
      {"grey 127: black, +47 right", 2, {{127, 127}}, {{0x40, 0, 0, 0}}, {{127, 174}}},
      {"a column of grey 128", 1, {{128}, {128}}, {{0x80, 0, 0, 0}, {0, 0, 0, 0}}, {{128}, {81}}},
      // (0,0) gives -47 right and up and -31 diagonally; (1,0) at 81 and
      // (0,1) at 81 each then give +30 to (1,1): 128 - 31 + 30 + 30.
      {"grey 128 in two rows", 2, {{128, 128}, {128, 128}}, {{0x80, 0, 0, 0}, {0x40, 0, 0, 0}}, {{128, 81}, {81, 157}}},
      {"the clamp at 255", 2, {{100, 240}}, {{0x40, 0, 0, 0}}, {{100, 255}}},
      {"the clamp at 0", 2, {{150, 20}}, {{0x80, 0, 0, 0}}, {{150, 0}}},
      {"1 x 1 above the threshold", 1, {{128}}, {{0x80, 0, 0, 0}}, {{128}}},
      {"1 x 1 at the threshold", 1, {{127}}, {{0x00, 0, 0, 0}}, {{127}}},
      {"9 wide", 9, {{255, 255, 255, 255, 255, 255, 255, 255, 255}}, {{0xFF, 0x80, 0, 0}},
       {{255, 255, 255, 255, 255, 255, 255, 255, 255}}},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.name);
    const Dithered d = Dither(DitherTo1Bit, Grey24(e.width, e.rows));
    ASSERT_FALSE(d.result.empty());
    for (std::size_t y = 0; y < e.bits.size(); ++y) EXPECT_EQ(Row(d.result, y), e.bits[y]) << "row " << y;
    for (std::uint32_t y = 0; y < e.after.size(); ++y) {
      for (std::uint32_t x = 0; x < e.width; ++x) {
        EXPECT_EQ(PixelValue(d.sourceAfter, x, y), e.after[y][x] * 0x010101) << x << "," << y;
      }
    }
  }
}

TEST_F(DitherTest, TheDecisionUsesLuminanceButErrorsTravelPerChannel) {
  // Pure green 0x00C000: L = 151 x 192 / 256 = 113, black; its right
  // neighbour gets +72 green only (3 x 192 / 8) and stays otherwise black.
  const Dithered d = Dither(DitherTo1Bit, Grey24(2, {{0x00C000, 0}}));
  EXPECT_EQ(Row(d.result, 0)[0], 0x00);
  EXPECT_EQ(PixelValue(d.sourceAfter, 1, 0), 0x004800u);
}

TEST_F(DitherTest, TheResultIsABlackAndWhiteBlock) {
  const Bytes source = Grey24(9, {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}});
  const Dithered d = Dither(DitherTo1Bit, source);
  BITMAPINFOHEADER h;
  std::memcpy(&h, d.result.data(), sizeof h);
  EXPECT_EQ(d.result.size(), 40 + 8 + 4 * 2u);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 9);
  EXPECT_EQ(h.biHeight, 2);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biBitCount, 1);
  EXPECT_EQ(h.biCompression, BI_RGB);
  EXPECT_EQ(h.biSizeImage, 8u);
  EXPECT_EQ(h.biXPelsPerMeter, 11);
  EXPECT_EQ(h.biYPelsPerMeter, 22);
  EXPECT_EQ(h.biClrUsed, 2u);
  EXPECT_EQ(h.biClrImportant, 2u);
  EXPECT_EQ(Bytes(d.result.begin() + 40, d.result.begin() + 48), (Bytes{0, 0, 0, 0, 255, 255, 255, 0}));
}

TEST_F(DitherTest, EntryOperationsLeaveTheirSourceAndAgreeWithTheDither) {
  std::mt19937 random(3);
  const Bytes source24 = RandomDib(random, 24, 13, 5, 0);
  const Dithered direct = Dither(DitherTo1Bit, source24);
  EXPECT_NE(direct.sourceAfter, source24) << "the dither spoils its source";
  const Dithered copy = Dither(Dib24To1, source24);
  EXPECT_EQ(copy.sourceAfter, source24);
  EXPECT_EQ(copy.result, direct.result);

  using Op = HGLOBAL (*)(HGLOBAL);
  struct Pair { unsigned bits; Op widen; Op reduce; };
  for (auto [bits, widen, reduce] : {Pair{8u, Dib8To24, Dib8To1}, Pair{4u, Dib4To24, Dib4To1}}) {
    const Bytes palette = RandomDib(random, bits, 11, 4, 1u << bits);
    HGLOBAL in = BlockOf(palette);
    HGLOBAL wide = widen(in);
    const Dithered viaWide = Dither(DitherTo1Bit, BytesOf(wide));
    GlobalFree(wide);
    GlobalFree(in);
    const Dithered reduced = Dither(reduce, palette);
    EXPECT_EQ(reduced.sourceAfter, palette);
    EXPECT_EQ(reduced.result, viaWide.result) << bits << " bits";
  }
}

TEST_F(DitherTest, TheCopyingDitherGivesTheInPlaceDithersBitsOnRandomImages) {
  std::mt19937 random(17);
  for (std::uint32_t width : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 65u, 333u}) {
    for (std::uint32_t height : {1u, 2u, 3u, 5u, 6u, 40u}) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
      Bytes source = RandomDib(random, 24, width, height, 0);
      // Values near the ends and the threshold too, where the clamps and the
      // luminance test decide.
      std::uniform_int_distribution<int> kind(0, 3);
      for (std::size_t i = 40; i < source.size(); ++i) {
        const int k = kind(random);
        if (k == 0) source[i] = static_cast<std::uint8_t>(source[i] % 4);
        if (k == 1) source[i] = static_cast<std::uint8_t>(252 + source[i] % 4);
        if (k == 2) source[i] = static_cast<std::uint8_t>(126 + source[i] % 4);
      }
      const Dithered reference = Dither(DitherTo1Bit, source);
      const Dithered copying = Dither(Dib24To1, source);
      ASSERT_EQ(copying.result, reference.result);
      EXPECT_EQ(copying.sourceAfter, source);
    }
  }
}

// The 4- and 8-bit dithers read their indices straight: the same bits as
// the widened image through the in-place dither, for every shape of band
// and block, short colour tables (indices past them are black) included.
TEST_F(DitherTest, PaletteDithersGiveTheWidenedImagesBitsOnRandomImages) {
  std::mt19937 random(29);
  using Op = HGLOBAL (*)(HGLOBAL);
  struct Depth { unsigned bits; Op widen; Op reduce; };
  for (auto [bits, widen, reduce] : {Depth{8u, Dib8To24, Dib8To1}, Depth{4u, Dib4To24, Dib4To1}}) {
    for (std::uint32_t width : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 101u}) {
      for (std::uint32_t height : {1u, 2u, 3u, 4u, 7u}) {
        for (std::uint32_t colors : {1u << bits, 5u}) {
          SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(width) + " x " + std::to_string(height) +
                       ", " + std::to_string(colors) + " colours");
          const Bytes palette = RandomDib(random, bits, width, height, colors);
          HGLOBAL in = BlockOf(palette);
          HGLOBAL wide = widen(in);
          ASSERT_NE(wide, nullptr);
          const Dithered viaWide = Dither(DitherTo1Bit, BytesOf(wide));
          GlobalFree(wide);
          GlobalFree(in);
          const Dithered reduced = Dither(reduce, palette);
          EXPECT_EQ(reduced.sourceAfter, palette);
          ASSERT_EQ(reduced.result, viaWide.result);
        }
      }
    }
  }
}

// The photographs of the corpus, as they are (24 bits) and through a 3-3-2
// and a 4-bit colour table made of their top bits: the copying and palette
// dithers give the in-place dither's bits on every one.
TEST_F(DitherTest, EveryDitherGivesTheInPlaceBitsOnTheCorpusPhotographs) {
  ASSERT_GE(Corpus("photo").size(), 5u);
  for (const auto& entry : Corpus("photo")) {
    SCOPED_TRACE(entry.file);
    const Rgb photo = ReadPngRgb(DataDir() / "corpus" / entry.file);
    const auto width = static_cast<std::uint32_t>(photo.width), height = static_cast<std::uint32_t>(photo.height);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) { return photo.pixels[(height - 1 - y) * width + x]; };
    const std::size_t stride24 = (width * 3 + 3) / 4 * 4, stride8 = (width + 3) / 4 * 4, stride4 = (width + 7) / 8 * 4;
    Bytes pixels24(stride24 * height), pixels8(stride8 * height), pixels4(stride4 * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t rgb = pixel(x, y);
        for (int c = 0; c < 3; ++c) pixels24[y * stride24 + 3 * x + c] = static_cast<std::uint8_t>(rgb >> (8 * c));
        pixels8[y * stride8 + x] = static_cast<std::uint8_t>((rgb >> 16 & 0xE0) | (rgb >> 11 & 0x1C) | (rgb >> 6 & 0x03));
        const unsigned nibble = (rgb >> 20 & 0x8) | (rgb >> 13 & 0x6) | (rgb >> 7 & 0x1);
        pixels4[y * stride4 + x / 2] |= static_cast<std::uint8_t>(x % 2 ? nibble : nibble << 4);
      }
    }
    Bytes table8, table4;
    for (std::uint32_t i = 0; i < 256; ++i) Put32(table8, (i & 0xE0) << 16 | (i & 0x1C) << 11 | (i & 0x03) << 6);
    for (std::uint32_t i = 0; i < 16; ++i) Put32(table4, (i & 0x8) << 20 | (i & 0x6) << 13 | (i & 0x1) << 7);
    const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    const Bytes source24 = PackedDib({.width = w, .height = h, .bits = 24}, {}, pixels24);
    const Bytes source8 = PackedDib({.width = w, .height = h, .bits = 8}, table8, pixels8);
    const Bytes source4 = PackedDib({.width = w, .height = h, .bits = 4}, table4, pixels4);
    EXPECT_EQ(Dither(Dib24To1, source24).result, Dither(DitherTo1Bit, source24).result);
    using Op = HGLOBAL (*)(HGLOBAL);
    struct Depth { const Bytes* source; Op widen; Op reduce; };
    for (auto [source, widen, reduce] : {Depth{&source8, Dib8To24, Dib8To1}, Depth{&source4, Dib4To24, Dib4To1}}) {
      HGLOBAL in = BlockOf(*source);
      HGLOBAL wide = widen(in);
      ASSERT_NE(wide, nullptr);
      const Bytes widened = BytesOf(wide);
      GlobalFree(wide);
      GlobalFree(in);
      EXPECT_EQ(Dither(reduce, *source).result, Dither(DitherTo1Bit, widened).result);
    }
  }
}

// Bytes that make the clamps and the threshold decide: each one near 0, near
// 255, at the threshold or anywhere, or whole pixels of a pure colour.
void MakeExtreme(std::mt19937& random, std::uint8_t* bytes, std::size_t count) {
  std::uniform_int_distribution<int> kind(0, 5);
  for (std::size_t i = 0; i < count; ++i) {
    const int k = kind(random);
    if (k == 0) bytes[i] = static_cast<std::uint8_t>(bytes[i] % 4);
    if (k == 1) bytes[i] = static_cast<std::uint8_t>(252 + bytes[i] % 4);
    if (k == 2) bytes[i] = static_cast<std::uint8_t>(126 + bytes[i] % 4);
    if (k == 3) bytes[i] = bytes[i] & 1 ? 255 : 0;
  }
}

// Every kernel of the copying dithers (the wavefront in AVX-512 and in AVX2
// registers, where the processor has them, and the portable one) on every
// width from 1 to 70 and heights around one band of each, two and more,
// against the in-place dither: the first and last columns, short bands and
// the steps where the wavefront starts and ends are all different code.
class EveryKernelTest : public DitherTest, public ::testing::WithParamInterface<dib::DitherKernel> {
 protected:
  void SetUp() override {
    if (!dib::DitherKernelRuns(GetParam())) GTEST_SKIP() << "the processor does not run this kernel";
    dib::LimitDitherKernel(GetParam());
  }
  void TearDown() override { dib::LimitDitherKernel(dib::DitherKernel::kAvx512); }
};

const std::vector<std::uint32_t>& Heights() {
  static const std::vector<std::uint32_t> heights = [] {
    std::vector<std::uint32_t> h;
    for (std::uint32_t y = 1; y <= 20; ++y) h.push_back(y);
    for (std::uint32_t y : {31u, 32u, 33u, 63u, 64u, 65u, 97u, 127u, 128u, 129u}) h.push_back(y);
    return h;
  }();
  return heights;
}

TEST_P(EveryKernelTest, Dib24To1GivesTheInPlaceBitsOnEveryWidthUpTo70) {
  std::mt19937 random(41);
  for (std::uint32_t width = 1; width <= 70; ++width) {
    for (std::uint32_t height : Heights()) {
      if (height > 20 && width % 7 != 3 && width < 64) continue;  // the tall ones on fewer widths
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
      Bytes source = RandomDib(random, 24, width, height, 0);
      MakeExtreme(random, source.data() + 40, source.size() - 40);
      const Dithered reference = Dither(DitherTo1Bit, source);
      const Dithered copying = Dither(Dib24To1, source);
      ASSERT_EQ(copying.result, reference.result);
      ASSERT_EQ(copying.sourceAfter, source);
    }
  }
}

TEST_P(EveryKernelTest, PaletteDithersGiveTheWidenedBitsOnEveryWidthUpTo70) {
  std::mt19937 random(43);
  using Op = HGLOBAL (*)(HGLOBAL);
  struct Depth { unsigned bits; Op widen; Op reduce; };
  for (auto [bits, widen, reduce] : {Depth{8u, Dib8To24, Dib8To1}, Depth{4u, Dib4To24, Dib4To1}}) {
    for (std::uint32_t width = 1; width <= 70; ++width) {
      for (std::uint32_t height : Heights()) {
        if (height > 20 && width % 7 != 3 && width < 64) continue;
        // Short colour tables too: indices past them are black.
        const std::uint32_t colors = width % 5 == 0 ? 3u : 1u << bits;
        SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(width) + " x " + std::to_string(height));
        Bytes palette = RandomDib(random, bits, width, height, colors);
        MakeExtreme(random, palette.data() + 40, 4 * colors);
        for (std::uint32_t i = 0; i < colors; ++i) palette[40 + 4 * i + 3] = 0;
        HGLOBAL in = BlockOf(palette);
        HGLOBAL wide = widen(in);
        ASSERT_NE(wide, nullptr);
        const Dithered viaWide = Dither(DitherTo1Bit, BytesOf(wide));
        GlobalFree(wide);
        GlobalFree(in);
        const Dithered reduced = Dither(reduce, palette);
        ASSERT_EQ(reduced.result, viaWide.result);
        ASSERT_EQ(reduced.sourceAfter, palette);
      }
    }
  }
}

// The corpus photographs through every kernel: long rows, many bands.
TEST_P(EveryKernelTest, Dib24To1GivesTheInPlaceBitsOnTheCorpusPhotographs) {
  for (const auto& entry : Corpus("photo")) {
    SCOPED_TRACE(entry.file);
    const Rgb photo = ReadPngRgb(DataDir() / "corpus" / entry.file);
    const auto width = static_cast<std::uint32_t>(photo.width), height = static_cast<std::uint32_t>(photo.height);
    const std::size_t stride = (width * 3 + 3) / 4 * 4;
    Bytes pixels(stride * height);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t rgb = photo.pixels[(height - 1 - y) * width + x];
        for (int c = 0; c < 3; ++c) pixels[y * stride + 3 * x + c] = static_cast<std::uint8_t>(rgb >> (8 * c));
      }
    }
    const Bytes source = PackedDib({.width = static_cast<std::int32_t>(width), .height = static_cast<std::int32_t>(height), .bits = 24}, {}, pixels);
    EXPECT_EQ(Dither(Dib24To1, source).result, Dither(DitherTo1Bit, source).result);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EveryKernelTest,
                         ::testing::Values(dib::DitherKernel::kAvx512, dib::DitherKernel::kAvx2,
                                           dib::DitherKernel::kPortable),
                         [](const ::testing::TestParamInfo<dib::DitherKernel>& kernel) {
                           switch (kernel.param) {
                             case dib::DitherKernel::kAvx512: return std::string("Avx512");
                             case dib::DitherKernel::kAvx2: return std::string("Avx2");
                             case dib::DitherKernel::kPortable: break;
                           }
                           return std::string("Portable");
                         });

TEST_F(DitherTest, SourcesOfOtherDepthsAreRefused) {
  std::mt19937 random(5);
  const Bytes one = RandomDib(random, 1, 8, 2, 2);
  const Bytes eight = RandomDib(random, 8, 8, 2, 256);
  const Bytes four = RandomDib(random, 4, 8, 2, 16);
  for (auto op : {DitherTo1Bit, Dib24To1, Dib8To1, Dib4To1}) {
    EXPECT_TRUE(Dither(op, one).result.empty());
    EXPECT_EQ(op(nullptr), nullptr);
  }
  EXPECT_TRUE(Dither(Dib24To1, eight).result.empty());
  EXPECT_TRUE(Dither(Dib8To1, four).result.empty());
  EXPECT_TRUE(Dither(Dib4To1, eight).result.empty());
  Bytes shortBlock = Grey24(4, {{1, 2, 3, 4}, {1, 2, 3, 4}});
  shortBlock.resize(shortBlock.size() - 1);
  EXPECT_TRUE(Dither(DitherTo1Bit, shortBlock).result.empty()) << "a header claiming more than the block";
}

}  // namespace
}  // namespace dibload::test
