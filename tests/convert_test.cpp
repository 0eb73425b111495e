// Depth conversion: the case tables of ConvertDepth and ConvertDib, the sizes
// of the reduced blocks, the failure paths with their one box each, and the
// quantiser's contract on random images and photographs.
#include <algorithm>
#include <cmath>
#include <set>

#include "dib/adaptive_palette.h"
#include "dib/color_search.h"
#include "dib/convert.h"
#include "dib/dib_block.h"
#include "dib/palette_refine.h"
#include "dib/quantize.h"
#include "dib/quantize_wide.h"
#include "resources/message_table.h"
#include "tests/support/dib_reference.h"
#include "tests/support/progress_recorder.h"

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;

std::vector<PALETTEENTRY> CallerEntries(unsigned count) {
  std::vector<PALETTEENTRY> entries(count);
  for (unsigned i = 0; i < count; ++i) {
    entries[i] = {std::uint8_t(13 * i), std::uint8_t(255 - 7 * i), std::uint8_t(100 + 3 * i), 0};
  }
  return entries;
}

std::vector<std::uint32_t> TableOf(const Bytes& block) {
  const DibView v = ViewOf(block);
  std::vector<std::uint32_t> colors;
  for (std::uint32_t i = 0; i < v.colors; ++i) {
    const std::uint8_t* e = block.data() + 40 + 4 * i;
    colors.push_back(std::uint32_t{e[2]} << 16 | e[1] << 8 | e[0]);
  }
  return colors;
}

std::vector<std::uint32_t> ColorsOf(const std::vector<PALETTEENTRY>& entries, std::size_t count) {
  std::vector<std::uint32_t> colors;
  for (std::size_t i = 0; i < count; ++i) {
    colors.push_back(std::uint32_t{entries[i].peRed} << 16 | entries[i].peGreen << 8 | entries[i].peBlue);
  }
  return colors;
}

// A 10 x 10 image of the given depth with random pixels and a full table.
Bytes TenByTen(unsigned bits, std::uint32_t seed = 1) {
  std::mt19937 random(seed);
  return RandomDib(random, bits, 10, 10, bits == 24 ? 0 : 1u << bits);
}

// Runs ConvertDepth on a locked copy of `dib`; the image it leaves, as bytes.
struct Converted {
  short result = 0;
  Bytes image;
  unsigned lockCount = 0;
  long allocations = 0;  // asked for by the conversion
};
// `failing`: the allocation of the conversion to fail, 0 for none.
Converted RunConvertDepth(const Bytes& dib, short sourceBits, short targetBits, const std::vector<PALETTEENTRY>& palette,
                          short quantizeOption = 0, short showErrors = 0, long failing = 0) {
  HGLOBAL block = BlockOf(dib);
  void* image = GlobalLock(block);
  Converted c;
  FailAllocation(failing);
  c.result = dib::ConvertDepth(&image, sourceBits, targetBits, quantizeOption, static_cast<short>(palette.size()),
                               palette.data(), showErrors, nullptr);
  c.allocations = dibload::testing::AllocationsCounted();
  FailAllocation(0);
  HGLOBAL handle = GlobalHandle(image);
  c.lockCount = dibload::testing::LockCount(handle);
  c.image = Bytes(static_cast<std::uint8_t*>(image), static_cast<std::uint8_t*>(image) + GlobalSize(handle));
  dib::FreeHeldBlock(image);
  return c;
}

class ConvertTest : public LeakCheckedTest {};

std::uint32_t Distance(std::uint32_t a, std::uint32_t b) {
  std::uint32_t d = 0;
  for (int shift : {16, 8, 0}) {
    const int c = int(a >> shift & 0xFF) - int(b >> shift & 0xFF);
    d += std::uint32_t(c * c);
  }
  return d;
}


TEST_F(ConvertTest, ConvertDepthFollowsItsCaseTable) {
  const auto vga = [] {
    std::vector<PALETTEENTRY> v(std::begin(dib::kVgaColors), std::end(dib::kVgaColors));
    return ColorsOf(v, 16);
  }();
  const auto twenty = CallerEntries(20), forty = CallerEntries(40);
  enum Table { kAny, kUnchanged, kVga, kCaller };
  struct Case {
    short from, to;
    const std::vector<PALETTEENTRY>* palette;
    unsigned bits;  // of the image left
    Table table;
    std::uint32_t maxColors;
  };
  const std::vector<PALETTEENTRY> none;
  const Case cases[] = {
      {1, 4, &none, 1, kUnchanged, 2},    {1, 0, &twenty, 1, kUnchanged, 2}, {1, 24, &none, 1, kUnchanged, 2},
      {4, 1, &none, 1, kAny, 2},          {4, 8, &none, 4, kUnchanged, 16},  {4, 24, &none, 4, kUnchanged, 16},
      {4, 4, &none, 4, kUnchanged, 16},   {4, 4, &forty, 4, kCaller, 16},    {4, 0, &none, 4, kVga, 16},
      {8, 1, &none, 1, kAny, 2},          {8, 24, &none, 8, kUnchanged, 256}, {8, 8, &none, 8, kUnchanged, 256},
      {8, 8, &twenty, 8, kCaller, 256},   {8, 4, &none, 4, kAny, 16},        {8, 0, &none, 4, kVga, 16},
      {8, 0, &twenty, 4, kCaller, 16},    {24, 1, &none, 1, kAny, 2},        {24, 24, &twenty, 24, kUnchanged, 0},
      {24, 8, &none, 8, kAny, 256},       {24, 4, &none, 4, kAny, 16},       {24, 0, &none, 4, kVga, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to) + " with " +
                 std::to_string(c.palette->size()) + " caller entries");
    const Bytes source = TenByTen(static_cast<unsigned>(c.from));
    const Converted out = RunConvertDepth(source, c.from, c.to, *c.palette);
    EXPECT_EQ(out.result, DIBLOAD_OK);
    EXPECT_EQ(out.lockCount, 1u) << "the image is handed back locked";
    const DibView v = ViewOf(out.image);
    EXPECT_EQ(v.header.biBitCount, c.bits);
    EXPECT_EQ(v.header.biWidth, 10);
    EXPECT_EQ(v.header.biHeight, 10);
    EXPECT_TRUE(dib::IsPlainDib(v.header, out.image.size()));
    EXPECT_LE(v.colors, c.maxColors);
    switch (c.table) {
      case kUnchanged: EXPECT_EQ(out.image, source); break;
      case kVga: EXPECT_EQ(TableOf(out.image), vga); break;
      case kCaller: EXPECT_EQ(TableOf(out.image), ColorsOf(*c.palette, std::min<std::size_t>(c.palette->size(), c.maxColors))); break;
      case kAny: break;
    }
    if (c.bits == 4 || (c.bits == 8 && c.table != kUnchanged)) {
      // The reduced block: 40 + 4 x maxColors + stride x height.
      EXPECT_EQ(out.image.size(), c.bits == 8 ? 1184u : 184u);
    }
  }
}

TEST_F(ConvertTest, SixteenColoursAlwaysDiffuseTheError) {
  // A smooth gradient: diffusion gives other indices than nearest colours.
  Bytes gradient = PackedDib({.width = 64, .height = 8, .bits = 24}, {}, [] {
    Bytes pixels;
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 64; ++x) pixels.insert(pixels.end(), {std::uint8_t(4 * x), std::uint8_t(2 * x), 0x40});
    }
    return pixels;
  }());
  const Converted zero = RunConvertDepth(gradient, 24, 0, {}, 0);
  HGLOBAL block = BlockOf(gradient);
  void* source = GlobalLock(block);
  for (short option : {short{1}, short{0}}) {
    void* reduced = nullptr;
    ASSERT_EQ(dib::ReduceColorsCopy(source, &reduced, 4, option, 0, nullptr), DIBLOAD_OK);
    const Bytes mode1(static_cast<std::uint8_t*>(reduced), static_cast<std::uint8_t*>(reduced) + 40);
    dib::FreeHeldBlock(reduced);
    std::vector<std::uint8_t> direct(184 + 64 * 8);
    HGLOBAL target = GlobalAlloc(GHND, 40 + 64 + 32 * 8);
    void* out = GlobalLock(target);
    ASSERT_EQ(dib::QuantizeImage(source, out, 4, 16, option, 0, 0, nullptr, 0, nullptr), 1);
    const Bytes vga(static_cast<std::uint8_t*>(out), static_cast<std::uint8_t*>(out) + GlobalSize(target));
    GlobalUnlock(target);
    GlobalFree(target);
    if (option == 1) {
      EXPECT_EQ(zero.image, vga) << "targetBits 0 is reductionMode 0 with quantizeOption 1";
    } else {
      EXPECT_NE(zero.image, vga) << "nearest colours differ from diffusion on a gradient";
    }
  }
  GlobalUnlock(block);
  GlobalFree(block);
}

TEST_F(ConvertTest, ConvertDibFollowsItsCaseTableAndLeavesTheSourceAlone) {
  HGLOBAL const kUnwritten = reinterpret_cast<HGLOBAL>(std::uintptr_t{0xDEAD});
  struct Case {
    short from, to;
    bool written;
    unsigned bits;
  };
  const Case cases[] = {
      {1, 8, false, 0},  {4, 0, true, 4},   {4, 1, true, 1},   {4, 8, false, 0}, {4, 24, false, 0},
      {8, 1, true, 1},   {8, 24, false, 0}, {8, 4, true, 4},   {8, 0, true, 4},  {8, 8, false, 0},
      {24, 1, true, 1},  {24, 8, true, 8},  {24, 4, true, 4},  {24, 0, true, 4}, {24, 24, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    const Bytes source = TenByTen(static_cast<unsigned>(c.from));
    HGLOBAL block = BlockOf(source);
    HGLOBAL result = kUnwritten;
    EXPECT_EQ(ConvertDib(block, &result, c.from, c.to, 0, 0, nullptr), DIBLOAD_OK);
    EXPECT_EQ(BytesOf(block), source);
    EXPECT_EQ(dibload::testing::LockCount(block), 0u);
    if (c.written) {
      ASSERT_NE(result, kUnwritten);
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(dibload::testing::LockCount(result), 0u) << "handed back unlocked";
      const Bytes out = BytesOf(result);
      EXPECT_EQ(ViewOf(out).header.biBitCount, c.bits);
      EXPECT_TRUE(dib::IsPlainDib(ViewOf(out).header, out.size()));
      GlobalFree(result);
    } else {
      EXPECT_EQ(result, kUnwritten);
    }
    GlobalFree(block);
  }
}

TEST_F(ConvertTest, AFailedStepOrReductionShowsOneBoxAndLeavesAValidImage) {
  dibload::testing::RecordMessageBoxes(true);
  const Bytes source = TenByTen(8);
  // 8 to 4 bits allocates the 24-bit widening, then the reduced block, then
  // the quantiser's work storage.
  struct Case {
    long failing;
    short result;
    unsigned bitsLeft;
  };
  const Case cases[] = {{1, DIBLOAD_E_NO_IMAGE_MEMORY, 8}, {2, DIBLOAD_E_NO_IMAGE_MEMORY, 24},
                        {3, DIBLOAD_E_COLOR_REDUCTION, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    const Converted out = RunConvertDepth(source, 8, 4, {}, 0, 1, c.failing);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(ViewOf(out.image).header.biBitCount, c.bitsLeft);
    EXPECT_TRUE(dib::IsPlainDib(ViewOf(out.image).header, out.image.size()));
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, resources::FindMessage(static_cast<std::uint16_t>(c.result)));
  }
}

TEST_F(ConvertTest, AFailedReductionOfATwentyFourBitSourceHandsBackNoBlock) {
  HGLOBAL const kUnwritten = reinterpret_cast<HGLOBAL>(std::uintptr_t{0xDEAD});
  const Bytes source = TenByTen(24);
  HGLOBAL block = BlockOf(source);
  std::set<short> codes;
  for (long failing = 1; failing <= 8; ++failing) {
    SCOPED_TRACE(failing);
    HGLOBAL result = kUnwritten;
    FailAllocation(failing);
    const short code = ConvertDib(block, &result, 24, 8, 0, 0, nullptr);
    FailAllocation(0);
    codes.insert(code);
    if (code == DIBLOAD_OK) {
      ASSERT_NE(result, nullptr);
      GlobalFree(result);
    } else {
      EXPECT_EQ(result, nullptr) << code;
    }
  }
  EXPECT_TRUE(codes.count(DIBLOAD_E_COLOR_REDUCTION));
  EXPECT_TRUE(codes.count(DIBLOAD_E_NO_IMAGE_MEMORY));
  GlobalFree(block);
}

TEST_F(ConvertTest, EveryAllocationFailedInTurnLeaksNothing) {
  const Bytes eight = TenByTen(8), twentyFour = TenByTen(24);
  const auto palette = CallerEntries(20);
  // Each run returns how many allocations the conversion asked for.
  const auto convertDib = [](const Bytes& source, short from, short to, short option, long failing) {
    HGLOBAL block = BlockOf(source), result = nullptr;
    FailAllocation(failing);
    ConvertDib(block, &result, from, to, option, 0, nullptr);
    const long allocations = dibload::testing::AllocationsCounted();
    FailAllocation(0);
    if (result != nullptr) GlobalFree(result);
    GlobalFree(block);
    return allocations;
  };
  // More colours than a palette holds: the adaptive road.
  std::mt19937 random(5);
  const Bytes manyColours = RandomDib(random, 24, 20, 20, 0);
  // More colours than the first table of the image's colours holds: the
  // set moves to a larger one on the way.
  const Bytes moreColours = RandomDib(random, 24, 64, 64, 0);
  struct Run {
    const char* name;
    std::function<long(long)> run;
    long least = 3;  // allocations at least, so that the sweep fails more than the first
  };
  const Run runs[] = {
      {"ConvertDepth 8 to 8 with a caller palette",
       [&](long n) { return RunConvertDepth(eight, 8, 8, palette, 0, 0, n).allocations; }},
      {"ConvertDepth 24 to 0, diffused", [&](long n) { return RunConvertDepth(twentyFour, 24, 0, {}, 0, 0, n).allocations; }},
      {"ConvertDib 8 to 4", [&](long n) { return convertDib(eight, 8, 4, 1, n); }},
      // The image's own colours: the block and the set of its colours,
      // which the mapping looks up without a search.
      {"ConvertDib 24 to 8, its own colours", [&](long n) { return convertDib(twentyFour, 24, 8, 0, n); }, 2},
      {"ConvertDib 24 to 8, adaptive", [&](long n) { return convertDib(manyColours, 24, 8, 0, n); }},
      {"ConvertDib 24 to 4, adaptive, diffused", [&](long n) { return convertDib(manyColours, 24, 4, 1, n); }},
      {"ConvertDib 24 to 8, adaptive, a larger set", [&](long n) { return convertDib(moreColours, 24, 8, 0, n); }},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    const auto live = dibload::testing::Live();
    const long allocations = r.run(0);
    ASSERT_GE(allocations, r.least);
    for (long n = 1; n <= allocations; ++n) {
      r.run(n);
      EXPECT_EQ(dibload::testing::Live(), live) << n;
    }
  }
}

// Many close colours (more than the exact-colour road takes) in a few
// histogram cells, so that the reduction refines its palette and gives its
// unused entries to the worst-served colours: running out of memory anywhere
// on that road is a failure of the reduction, never a poorer picture.
TEST_F(ConvertTest, AReductionWithoutMemoryFailsInsteadOfMakingAnotherPicture) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> level(100, 139);
  constexpr int kSide = 256;
  Bytes pixels;
  for (int i = 0; i < kSide * kSide * 3; ++i) pixels.push_back(static_cast<std::uint8_t>(level(random)));
  const Bytes source = PackedDib({.width = kSide, .height = kSide, .bits = 24}, {}, pixels);
  dibload::testing::RecordMessageBoxes(true);
  const auto convert = [&](long failing, Bytes* out) {
    HGLOBAL block = BlockOf(source), result = nullptr;
    FailAllocation(failing);
    const short code = ConvertDib(block, &result, 24, 8, 0, 1, nullptr);
    const long allocations = dibload::testing::AllocationsCounted();
    FailAllocation(0);
    if (result != nullptr) {
      *out = BytesOf(result);
      GlobalFree(result);
    }
    GlobalFree(block);
    return std::pair{code, allocations};
  };
  Bytes whole;
  const auto [code, allocations] = convert(0, &whole);
  ASSERT_EQ(code, DIBLOAD_OK);
  ASSERT_TRUE(Boxes().empty());
  for (long n = 1; n <= allocations; ++n) {
    Bytes out;
    const short failed = convert(n, &out).first;
    const auto boxes = Boxes();
    if (failed == DIBLOAD_OK) {
      EXPECT_EQ(out, whole) << "allocation " << n << " failed, and the picture changed without a word";
      EXPECT_TRUE(boxes.empty()) << n;
    } else {
      EXPECT_TRUE(failed == DIBLOAD_E_COLOR_REDUCTION || failed == DIBLOAD_E_NO_IMAGE_MEMORY) << n << ": " << failed;
      EXPECT_EQ(boxes.size(), 1u) << n;
    }
  }
}

TEST_F(ConvertTest, TheNearestColourLookupAgreesWithASearchOfTheWholePalette) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  // The last: 256 entries of 6 colours, so that nearly every search ends in
  // a tie among candidates searched side by side.
  for (unsigned count : {1u, 2u, 5u, 16u, 255u, 256u, 1256u}) {
    SCOPED_TRACE(count);
    const unsigned distinct = count > 1000 ? 6 : count;
    count = std::min(count, 256u);
    std::vector<dib::Rgb8> palette(count);
    for (auto& e : palette) e = {std::uint8_t(byte(random)), std::uint8_t(byte(random)), std::uint8_t(byte(random))};
    for (unsigned k = distinct; k < count; ++k) palette[k] = palette[(k * 7) % distinct];
    if (count > 2) palette[count - 1] = palette[1];  // a tie: the lower index wins
    dib::NearestColor nearest;
    ASSERT_TRUE(nearest.Init(palette.data(), count));
    for (int i = 0; i < 20000; ++i) {
      const unsigned r = unsigned(byte(random)), g = unsigned(byte(random)), b = unsigned(byte(random));
      std::uint32_t best = 0xFFFFFFFF;
      unsigned want = 0;
      for (unsigned k = 0; k < count; ++k) {
        const std::uint32_t d = Distance(std::uint32_t{palette[k].r} << 16 | palette[k].g << 8 | palette[k].b,
                                         r << 16 | g << 8 | b);
        if (d < best) best = d, want = k;
      }
      ASSERT_EQ(nearest.Find(r, g, b), want) << r << "," << g << "," << b;
    }
  }
}

// The palettes that the lookup is held to, each with the colours that probe
// it hardest: sizes at and around its limits, duplicated entries, a dense
// palette (every entry inside one cell, so that cells hold many candidates),
// entries all alike, and colours half-way between two entries (ties).
struct LookupCase {
  const char* name;
  std::vector<dib::Rgb8> palette;
  bool everyDarkColour = false;  // probed with every colour of levels 0..63, ties at cells' edges
};
std::vector<LookupCase> LookupCases() {
  std::mt19937 random(23);
  std::uniform_int_distribution<int> byte(0, 255);
  const auto randomColour = [&] {
    return dib::Rgb8{std::uint8_t(byte(random)), std::uint8_t(byte(random)), std::uint8_t(byte(random))};
  };
  std::vector<LookupCase> cases;
  for (unsigned count : {1u, 2u, 3u, 16u, 17u, 255u, 256u}) {
    LookupCase c{"random", std::vector<dib::Rgb8>(count)};
    for (auto& e : c.palette) e = randomColour();
    cases.push_back(c);
  }
  for (unsigned count : {16u, 256u}) {  // each colour two or three times, the copies apart
    LookupCase c{"duplicates", std::vector<dib::Rgb8>(count)};
    for (unsigned k = 0; k < count; ++k) c.palette[k] = k < count / 3 ? randomColour() : c.palette[k % (count / 3)];
    cases.push_back(c);
  }
  for (unsigned count : {16u, 256u}) {  // inside levels 96..111 of every channel
    LookupCase c{"dense", std::vector<dib::Rgb8>(count)};
    for (auto& e : c.palette) e = {std::uint8_t(96 + byte(random) % 16), std::uint8_t(96 + byte(random) % 16),
                                   std::uint8_t(96 + byte(random) % 16)};
    cases.push_back(c);
  }
  LookupCase grey{"greys", std::vector<dib::Rgb8>(256)};
  for (unsigned k = 0; k < 256; ++k) grey.palette[k] = {std::uint8_t(k), std::uint8_t(k), std::uint8_t(k)};
  cases.push_back(grey);
  LookupCase lattice{"lattice of even levels", {}};  // every colour of odd levels ties 8 ways
  for (unsigned k = 0; k < 256; ++k) {
    lattice.palette.push_back({std::uint8_t(100 + 2 * (k % 8)), std::uint8_t(100 + 2 * (k / 8 % 8)),
                               std::uint8_t(100 + 2 * (k / 64))});
  }
  cases.push_back(lattice);
  cases.push_back({"one colour 256 times", std::vector<dib::Rgb8>(256, dib::Rgb8{7, 200, 90})});
  // Entries on the edges of cells of both sizes, and colours between them
  // whose nearest entries are at equal distances.
  for (unsigned count : {2u, 17u, 256u}) {
    LookupCase aligned{"on cells' edges", {}, true};
    for (unsigned k = 0; k < count; ++k) {
      const unsigned b = (k / 64) % 4;
      aligned.palette.push_back({std::uint8_t(8 * (k % 8)), std::uint8_t(8 * (k / 8 % 8)),
                                 std::uint8_t(b == 0 ? 0 : b == 1 ? 31 : b == 2 ? 32 : 63)});
    }
    // (15, 15, 15) as far from either, and only the first, with the lower
    // index, as far from the cell of levels 0..15 as its farthest corner is
    // from the second.
    if (count == 2) aligned.palette = {{30, 30, 30}, {0, 0, 0}};
    cases.push_back(aligned);
  }
  return cases;
}

std::uint8_t NearestByBruteForce(const std::vector<dib::Rgb8>& palette, std::uint32_t colour) {
  std::uint32_t best = 0xFFFFFFFF;
  std::uint8_t index = 0;
  for (std::size_t k = 0; k < palette.size(); ++k) {
    const std::uint32_t d = Distance(std::uint32_t{palette[k].r} << 16 | palette[k].g << 8 | palette[k].b, colour);
    if (d < best) best = d, index = std::uint8_t(k);
  }
  return index;
}

// Random colours, every entry and its neighbours, and the points half-way
// between pairs of entries.
std::vector<std::uint32_t> ProbesOf(const LookupCase& c) {
  const std::vector<dib::Rgb8>& palette = c.palette;
  std::mt19937 random(29);
  std::vector<std::uint32_t> probes;
  if (c.everyDarkColour) {
    for (std::uint32_t colour = 0; colour < 64 * 64 * 64; ++colour) {
      probes.push_back((colour >> 12) << 16 | (colour >> 6 & 63) << 8 | (colour & 63));
    }
  }
  for (int i = 0; i < 6000; ++i) probes.push_back(random() & 0xFFFFFF);
  for (int i = 0; i < 3000; ++i) {  // near the palette, where the candidates are many
    const dib::Rgb8& e = palette[random() % palette.size()];
    const auto nearby = [&](int v) { return std::uint32_t(std::clamp(v + int(random() % 17) - 8, 0, 255)); };
    probes.push_back(nearby(e.r) << 16 | nearby(e.g) << 8 | nearby(e.b));
  }
  for (std::size_t k = 0; k < palette.size(); ++k) {
    const dib::Rgb8& a = palette[k];
    const dib::Rgb8& b = palette[random() % palette.size()];
    probes.push_back(std::uint32_t{a.r} << 16 | a.g << 8 | a.b);
    probes.push_back(std::uint32_t(a.r + b.r) / 2 << 16 | std::uint32_t(a.g + b.g) / 2 << 8 | (a.b + b.b) / 2);
  }
  for (std::uint32_t corner : {0x000000u, 0xFFFFFFu, 0xFF0000u, 0x00FF00u, 0x0000FFu, 0x070707u, 0x080808u}) {
    probes.push_back(corner);
  }
  return probes;
}

// Both sizes of cell, each search: the lookup's own (Find and Search) and
// the wide one where the processor has it, all against a search of the
// whole palette; a lookup made again for another palette forgets the first.
TEST_F(ConvertTest, EverySearchOfTheLookupAgreesWithABruteForceSearchTiesIncluded) {
  dib::NearestColor reused;
  for (const LookupCase& c : LookupCases()) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.palette.size()) + " entries");
    const std::vector<std::uint32_t> probes = ProbesOf(c);
    std::vector<std::uint8_t> want;
    for (std::uint32_t p : probes) want.push_back(NearestByBruteForce(c.palette, p));
    for (bool fine : {false, true}) {
      SCOPED_TRACE(fine ? "fine cells" : "coarse cells");
      dib::NearestColor nearest;
      ASSERT_TRUE(nearest.Init(c.palette.data(), unsigned(c.palette.size()), fine));
      ASSERT_TRUE(reused.Init(c.palette.data(), unsigned(c.palette.size()), fine));
      for (std::size_t i = 0; i < probes.size(); ++i) {
        const unsigned r = probes[i] >> 16, g = probes[i] >> 8 & 0xFF, b = probes[i] & 0xFF;
        ASSERT_EQ(nearest.Find(r, g, b), want[i]) << std::hex << probes[i];
        ASSERT_EQ(nearest.Search(r, g, b), want[i]) << std::hex << probes[i];
        ASSERT_EQ(reused.Find(r, g, b), want[i]) << std::hex << probes[i];
      }
      std::vector<std::uint8_t> wide(probes.size());
      if (dib::SearchWide(nearest, probes.data(), probes.size(), wide.data())) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
          ASSERT_EQ(wide[i], want[i]) << "wide, " << std::hex << probes[i];
        }
      }
    }
  }
}

// The lookup measures its entries against the cells and keeps their
// candidates only when a first cell is searched: without memory then (for
// the measures, or for the candidates' pool), every search of either kind
// still finds the nearest entry, by a search of the whole palette.
TEST_F(ConvertTest, ALookupWithoutMemoryForItsCellsStillFindsTheNearestEntries) {
  for (const LookupCase& c : LookupCases()) {
    if (c.everyDarkColour) continue;  // the random probes are enough here
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.palette.size()) + " entries");
    const std::vector<std::uint32_t> probes = ProbesOf(c);
    std::vector<std::uint8_t> want;
    for (std::uint32_t p : probes) want.push_back(NearestByBruteForce(c.palette, p));
    // The first of the lookup's allocations after Init to fail, with every
    // one after it: the two tables of measures, then the pool.
    for (long failing = 1; failing <= 3; ++failing) {
      SCOPED_TRACE(failing);
      dib::NearestColor nearest;
      ASSERT_TRUE(nearest.Init(c.palette.data(), unsigned(c.palette.size())));
      std::vector<std::uint8_t> found(probes.size()), searched(probes.size()), wide(probes.size());
      FailAllocation(failing, false);
      for (std::size_t i = 0; i < probes.size(); ++i) {
        const unsigned r = probes[i] >> 16, g = probes[i] >> 8 & 0xFF, b = probes[i] & 0xFF;
        found[i] = nearest.Find(r, g, b);
        searched[i] = nearest.Search(r, g, b);
      }
      const bool wideRan = dib::SearchWide(nearest, probes.data(), probes.size(), wide.data());
      FailAllocation(0);
      EXPECT_EQ(found, want);
      EXPECT_EQ(searched, want);
      if (wideRan) EXPECT_EQ(wide, want);
    }
  }
}

// The nearest entry by a search of the whole palette, the lowest index on a tie.
unsigned NearestByHand(const dib::Rgb8& c, const std::vector<dib::Rgb8>& palette) {
  const auto packed = [](const dib::Rgb8& e) { return std::uint32_t{e.r} << 16 | e.g << 8 | e.b; };
  unsigned best = 0;
  for (unsigned k = 1; k < palette.size(); ++k) {
    if (Distance(packed(palette[k]), packed(c)) < Distance(packed(palette[best]), packed(c))) best = k;
  }
  return best;
}

// Random points: clustered in a few levels of each channel (so that ties
// between entries are common) or anywhere, with random pixel counts.
std::vector<dib::PalettePoint> RandomPoints(std::mt19937& random, std::size_t count, bool clustered) {
  std::uniform_int_distribution<int> level(0, 255), inCluster(96, 111), weight(1, 50);
  std::vector<dib::PalettePoint> points(count);
  for (auto& p : points) {
    const auto pick = [&] { return std::uint8_t(clustered ? inCluster(random) : level(random)); };
    p.mean = {pick(), pick(), pick()};
    p.w = weight(random);
    p.r = p.w * p.mean.r, p.g = p.w * p.mean.g, p.b = p.w * p.mean.b;
  }
  return points;
}

// Each point's entry, searched for across moves of the palette among the
// entries near its entry before, is the nearest that a search of the whole
// palette finds (the lowest index on a tie), with every entry's sums and
// distances: from a guess or without one, for palettes searched whole and
// those searched by lists, moved a little or much, with repeated entries;
// given as points or as colours with their counts.
TEST_F(ConvertTest, TheAssignmentOfColoursAcrossPassesAgreesWithASearchOfTheWholePalette) {
  struct WideAgain {
    ~WideAgain() { dib::SetWidePaletteKernels(true); }
  } wideAgain;
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "the wide search" : "the portable search");
    dib::SetWidePaletteKernels(wide);
    std::mt19937 random(23);
    std::uniform_int_distribution<int> level(0, 255), coin(0, 3);
    for (unsigned count : {1u, 2u, 16u, 64u, 65u, 200u, 256u}) {
      for (bool clustered : {false, true}) {
        for (int form = 0; form < 4; ++form) {
          const bool guessed = form % 2 == 1, counted = form >= 2;
          SCOPED_TRACE(::testing::Message() << count << " entries, clustered " << clustered << ", guessed " << guessed
                                            << ", as colours " << counted);
          const std::vector<dib::PalettePoint> points = RandomPoints(random, 2000, clustered);
          // The same points as colours with their counts.
          std::vector<dib::ColourCount> colours;
          for (const auto& p : points) {
            colours.push_back({{p.mean.r, p.mean.g, p.mean.b}, 1, static_cast<std::uint32_t>(p.w)});
          }
          std::vector<dib::Rgb8> palette(count);
          for (auto& e : palette) e = points[std::size_t(level(random)) * 11 % points.size()].mean;
          if (count > 3) palette[count - 1] = palette[2];  // a repeated entry: the lower index wins
          std::vector<std::uint8_t> guess(points.size());
          for (auto& g : guess) g = std::uint8_t(std::size_t(level(random)) % count);
          dib::PaletteAssignment assignment;
          const std::uint8_t* const start = guessed ? guess.data() : nullptr;
          ASSERT_TRUE(counted ? assignment.Start(colours.data(), colours.size(), palette.data(), count, start)
                              : assignment.Start(points.data(), points.size(), palette.data(), count, start));
          for (int move = 0; move < 12; ++move) {
            std::vector<dib::PaletteAssignment::Sums> sums(count);
              for (std::size_t i = 0; i < points.size(); ++i) {
              const unsigned want = NearestByHand(points[i].mean, palette);
              ASSERT_EQ(assignment.EntryOf(i), want) << "move " << move << ", point " << i;
              const dib::Rgb8& e = palette[want];
              const std::uint32_t d = Distance(std::uint32_t{e.r} << 16 | e.g << 8 | e.b,
                                               std::uint32_t{points[i].mean.r} << 16 | points[i].mean.g << 8 |
                                                   points[i].mean.b);
              ASSERT_EQ(assignment.DistanceOf(i), d);
              sums[want].w += points[i].w, sums[want].r += points[i].r;
              sums[want].g += points[i].g, sums[want].b += points[i].b;
            }
            for (unsigned k = 0; k < count; ++k) {
              const auto& got = assignment.SumsOf(k);
              ASSERT_EQ(got.w, sums[k].w) << k;
              ASSERT_EQ(got.r, sums[k].r) << k;
              ASSERT_EQ(got.g, sums[k].g) << k;
              ASSERT_EQ(got.b, sums[k].b) << k;
            }
            // Most entries move a few levels (more in later moves), some jump
            // anywhere, some stay.
            std::uniform_int_distribution<int> step(-1 - move, 1 + move);
            for (auto& e : palette) {
              const int how = coin(random);
              if (how == 0) continue;
              const auto by = [&](std::uint8_t v) { return std::uint8_t(std::clamp(v + step(random), 0, 255)); };
              e = how == 3 && move % 2 == 1 ? dib::Rgb8{std::uint8_t(level(random)), std::uint8_t(level(random)),
                                                       std::uint8_t(level(random))}
                                            : dib::Rgb8{by(e.r), by(e.g), by(e.b)};
            }
            if (count > 3) palette[1] = palette[count - 2];
            assignment.Move(palette.data());
          }
        }
      }
    }
  }
  dib::SetWidePaletteKernels(true);
  // An entry far from a point's own (outside the list of entries near it,
  // at the start), that then moves nearer to the point than its own.
  std::vector<dib::Rgb8> palette(80);
  for (unsigned k = 0; k < palette.size(); ++k) palette[k] = {std::uint8_t(200 + k % 50), 20, std::uint8_t(k)};
  palette[10] = {100, 100, 100};  // the point's own
  palette[11] = {110, 100, 100};  // 6 from the point, and 10 from its own: outside its list
  const std::vector<dib::PalettePoint> point{{1, 104, 100, 100, {104, 100, 100}}};
  const std::vector<std::uint8_t> guess{10};
  dib::PaletteAssignment assignment;
  ASSERT_TRUE(assignment.Start(point.data(), 1, palette.data(), 80, guess.data()));
  ASSERT_EQ(assignment.EntryOf(0), 10);
  palette[11] = {107, 100, 100};
  assignment.Move(palette.data());
  EXPECT_EQ(assignment.EntryOf(0), 11);
  // Without a guess: a point at the far corner of its cell of the cube from
  // the entry nearest to the whole cell, tied with an entry of a lower index
  // whose least distance to the cell is that same distance.
  std::vector<dib::Rgb8> tied(70, dib::Rgb8{220, 220, 220});
  for (unsigned k = 0; k < tied.size(); ++k) tied[k].b = std::uint8_t(150 + k);
  tied[3] = {40, 20, 20};  // 25^2 + 5^2 + 5^2 = 675 from the corner
  tied[7] = {0, 0, 0};     // 3 * 15^2 = 675 from it too
  const std::vector<dib::PalettePoint> corner{{1, 15, 15, 15, {15, 15, 15}}};
  ASSERT_TRUE(assignment.Start(corner.data(), 1, tied.data(), 70));
  EXPECT_EQ(assignment.EntryOf(0), 3);
}

// The refinement gives the palette that Lloyd's passes with a search of
// the whole palette give.
TEST_F(ConvertTest, TheRefinementMakesThePaletteOfPlainLloydPasses) {
  std::mt19937 random(29);
  for (unsigned count : {16u, 256u}) {
    for (bool clustered : {false, true}) {
      SCOPED_TRACE(::testing::Message() << count << " entries, clustered " << clustered);
      const std::vector<dib::PalettePoint> points = RandomPoints(random, 5000, clustered);
      std::vector<dib::Rgb8> start(count);
      for (unsigned k = 0; k < count; ++k) start[k] = points[k * 7].mean;
      std::vector<dib::Rgb8> want = start;
      for (int pass = 0; pass < 4; ++pass) {
        std::vector<dib::PaletteAssignment::Sums> sums(count);
        for (const auto& p : points) {
          auto& s = sums[NearestByHand(p.mean, want)];
          s.w += p.w, s.r += p.r, s.g += p.g, s.b += p.b;
        }
        bool moved = false;
        for (unsigned k = 0; k < count; ++k) {
          if (sums[k].w == 0) continue;
          const auto mean = [&](std::int64_t sum) { return std::uint8_t((2 * sum + sums[k].w) / (2 * sums[k].w)); };
          const dib::Rgb8 m{mean(sums[k].r), mean(sums[k].g), mean(sums[k].b)};
          moved = moved || m.r != want[k].r || m.g != want[k].g || m.b != want[k].b;
          want[k] = m;
        }
        if (!moved) break;
      }
      std::vector<dib::Rgb8> got = start;
      dib::PaletteAssignment assignment;
      ASSERT_TRUE(dib::RefinePalette(points.data(), points.size(), got.data(), count, 4, &assignment));
      for (unsigned k = 0; k < count; ++k) {
        EXPECT_EQ(got[k].r, want[k].r) << k;
        EXPECT_EQ(got[k].g, want[k].g) << k;
        EXPECT_EQ(got[k].b, want[k].b) << k;
      }
    }
  }
}

// The quantiser on its own: a reduced block as ReduceColors makes it.
struct Quantized {
  short result = 0;
  Bytes block;
};
Quantized Quantize(const Bytes& source24, short depth, short option, short mode,
                   const std::vector<PALETTEENTRY>& palette = {}, ProgressCallback progress = nullptr) {
  const DibView v = ViewOf(source24);
  const std::uint32_t maxColors = depth == 8 ? 256 : 16;
  const std::size_t stride = (std::size_t(v.header.biWidth) * depth + 31) / 32 * 4;
  HGLOBAL in = BlockOf(source24);
  HGLOBAL out = GlobalAlloc(GHND, 40 + 4 * maxColors + stride * std::size_t(v.header.biHeight));
  Quantized q;
  q.result = dib::QuantizeImage(GlobalLock(in), GlobalLock(out), depth, static_cast<short>(maxColors), option, mode,
                                static_cast<short>(palette.size()), palette.data(), 0, progress);
  GlobalUnlock(in);
  GlobalUnlock(out);
  EXPECT_EQ(BytesOf(in), source24) << "the source is only read";
  q.block = BytesOf(out);
  GlobalFree(in);
  GlobalFree(out);
  return q;
}

// At most maxColors entries, every index inside the table, the source's size.
void ExpectContract(const Bytes& source, const Quantized& q, unsigned depth) {
  ASSERT_EQ(q.result, 1);
  const DibView in = ViewOf(source), out = ViewOf(q.block);
  EXPECT_EQ(out.header.biBitCount, depth);
  EXPECT_EQ(out.header.biWidth, in.header.biWidth);
  EXPECT_EQ(out.header.biHeight, in.header.biHeight);
  EXPECT_GE(out.colors, 1u);
  EXPECT_LE(out.colors, depth == 8 ? 256u : 16u);
  EXPECT_EQ(out.header.biClrImportant, out.header.biClrUsed);
  ASSERT_TRUE(dib::IsPlainDib(out.header, q.block.size()));
  for (std::uint32_t y = 0; y < std::uint32_t(out.header.biHeight); ++y) {
    for (std::uint32_t x = 0; x < std::uint32_t(out.header.biWidth); ++x) {
      ASSERT_LT(PixelValue(q.block, x, y), out.colors) << x << "," << y;
    }
  }
}


// A bundled photograph as a 24-bit DIB (empty when it cannot be read).
Bytes Photograph(const std::string& name) {
  const Rgb rgb = ReadPngRgb(DataDir() / "corpus" / "photos" / (name + ".png"));
  EXPECT_GT(rgb.width, 0) << name;
  Bytes pixels;
  const std::size_t stride = (std::size_t(rgb.width) * 3 + 3) / 4 * 4;
  for (int y = rgb.height - 1; y >= 0; --y) {
    for (int x = 0; x < rgb.width; ++x) {
      const std::uint32_t c = rgb.pixels[std::size_t(y) * rgb.width + x];
      pixels.insert(pixels.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
    }
    pixels.resize(pixels.size() + stride - std::size_t(rgb.width) * 3);
  }
  return PackedDib({.width = rgb.width, .height = rgb.height, .bits = 24}, {}, pixels);
}

TEST_F(ConvertTest, TheQuantiserKeepsItsContractOnRandomImagesAndPhotographs) {
  std::mt19937 random(7);
  std::vector<Bytes> images;
  for (std::uint32_t size : {1u, 3u, 17u, 64u}) images.push_back(RandomDib(random, 24, size, size + 2, 0));
  // More distinct colours than the quantiser splits one by one (32,768).
  images.push_back(RandomDib(random, 24, 256, 160, 0));
  for (const char* photo : {"hopper", "testorig", "vgl_6434_0018a"}) images.push_back(Photograph(photo));
  for (const Bytes& image : images) {
    SCOPED_TRACE(ViewOf(image).header.biWidth);
    for (short depth : {short{8}, short{4}}) {
      for (short option : {short{0}, short{1}}) {
        for (short mode : {short{0}, short{1}}) {
          const Quantized q = Quantize(image, depth, option, mode);
          ExpectContract(image, q, depth);
          if (option != 0) continue;
          // Without diffusion, each pixel gets an entry as near as any.
          const std::vector<std::uint32_t> table = TableOf(q.block);
          const DibView v = ViewOf(image);
          for (std::uint32_t y = 0; y < std::uint32_t(v.header.biHeight); ++y) {
            for (std::uint32_t x = 0; x < std::uint32_t(v.header.biWidth); ++x) {
              const std::uint32_t want = PixelValue(image, x, y);
              std::uint32_t best = 0xFFFFFFFF;
              for (std::uint32_t c : table) best = std::min(best, Distance(c, want));
              ASSERT_EQ(Distance(PixelColor(q.block, x, y), want), best) << x << "," << y;
            }
          }
        }
      }
    }
  }
}

// The wide mapping (searches in AVX-512 registers) gives the portable
// pictures, to the bit, diffused or not: palettes of 16 entries or fewer
// (held whole in registers) and of more (the lookup's cells), images of one
// band and of several, rows walked both ways; with AVX512_VNNI's
// multiply-adds (where the processor has them) and without.
TEST_F(ConvertTest, TheWideMappingGivesThePortablePicture) {
  if (!dib::WideMappingAvailable()) GTEST_SKIP() << "no wide mapping on this processor";
  std::mt19937 random(31);
  // One band; five; eight, the last shorter.
  std::vector<Bytes> images = {RandomDib(random, 24, 37, 21, 0), RandomDib(random, 24, 256, 160, 0),
                               RandomDib(random, 24, 45, 300, 0), Photograph("hopper"), Photograph("testorig")};
  for (const Bytes& image : images) {
    SCOPED_TRACE(ViewOf(image).header.biWidth);
    for (short depth : {short{8}, short{4}}) {
      for (short option : {short{0}, short{1}}) {
        for (short mode : {short{1}, short{2}}) {  // adaptive; the caller's palette
          const std::vector<PALETTEENTRY> entries = mode == 2 ? CallerEntries(depth == 8 ? 200 : 16)
                                                              : std::vector<PALETTEENTRY>{};
          const Quantized wide = Quantize(image, depth, option, mode, entries);
          dib::SetWideDotProducts(false);
          const Quantized wideWithoutDots = Quantize(image, depth, option, mode, entries);
          dib::SetWideDotProducts(true);
          dib::SetWideMapping(false);
          const Quantized portable = Quantize(image, depth, option, mode, entries);
          dib::SetWideMapping(true);
          ExpectContract(image, wide, depth);
          EXPECT_EQ(wide.block, portable.block) << "depth " << depth << ", option " << option << ", mode " << mode;
          EXPECT_EQ(wideWithoutDots.block, portable.block)
              << "depth " << depth << ", option " << option << ", mode " << mode;
        }
      }
    }
  }
}

// The palette's wide kernels (AVX2, where the processor has it) and the
// portable ones make the same pictures: for photographs split on their own
// colours, one that starts from the histogram, and random colours.
TEST_F(ConvertTest, ThePalettesWideKernelsAndThePortableOnesMakeTheSamePictures) {
  struct WideAgain {
    ~WideAgain() { dib::SetWidePaletteKernels(true); }
  } wideAgain;
  std::mt19937 random(31);
  std::vector<Bytes> images{Photograph("hopper"), Photograph("shira_bird8"), RandomDib(random, 24, 96, 80, 0)};
  for (const Bytes& image : images) {
    SCOPED_TRACE(ViewOf(image).header.biWidth);
    for (short depth : {short{8}, short{4}}) {
      dib::SetWidePaletteKernels(true);
      const Quantized wide = Quantize(image, depth, 0, 1);
      dib::SetWidePaletteKernels(false);
      const Quantized portable = Quantize(image, depth, 0, 1);
      ExpectContract(image, wide, depth);
      EXPECT_EQ(wide.block, portable.block) << depth;
    }
  }
}

// Diffused errors are rounded alike for both signs: a photograph keeps its
// brightness (errors rounded towards zero lost the negative ones, and the
// picture came out 0.4 levels brighter on average).
TEST_F(ConvertTest, ADiffusedPhotographKeepsItsBrightness) {
  for (const char* photo : {"hopper", "testorig", "shira_bird8"}) {
    SCOPED_TRACE(photo);
    const Bytes image = Photograph(photo);
    const Quantized q = Quantize(image, 8, 1, 1);
    ExpectContract(image, q, 8);
    const DibView v = ViewOf(image);
    double bias[3] = {};
    for (std::uint32_t y = 0; y < std::uint32_t(v.header.biHeight); ++y) {
      for (std::uint32_t x = 0; x < std::uint32_t(v.header.biWidth); ++x) {
        const std::uint32_t got = PixelColor(q.block, x, y), want = PixelValue(image, x, y);
        for (int c = 0; c < 3; ++c) bias[c] += double(int(got >> (8 * c) & 0xFF) - int(want >> (8 * c) & 0xFF));
      }
    }
    const double pixels = double(v.header.biWidth) * double(v.header.biHeight);
    for (int c = 0; c < 3; ++c) EXPECT_LT(std::abs(bias[c] / pixels), 0.1) << "channel " << c;
  }
}

// A photograph of some 20,000 colours (fewer than the limit for splitting
// exact colours) came out 0.4 dB behind pngquant at 16 colours from the
// exact colours' start alone (27.22 dB); the histogram's start is better
// there (27.41 dB), and better still with its last passes on the image's
// own colours (27.45 dB). At 256 colours the same start beats the exact
// colours' split too (37.27 dB before, 37.32 dB).
TEST_F(ConvertTest, APhotographOfManyColoursStartsFromTheHistogram) {
  const Bytes image = Photograph("testorig");
  const DibView v = ViewOf(image);
  for (const auto& [depth, floor] : {std::pair<short, double>{4, 27.40}, {8, 37.30}}) {
    SCOPED_TRACE(depth);
    const Quantized q = Quantize(image, depth, 0, 1);
    ExpectContract(image, q, depth);
    double squares = 0;
    for (std::uint32_t y = 0; y < std::uint32_t(v.header.biHeight); ++y) {
      for (std::uint32_t x = 0; x < std::uint32_t(v.header.biWidth); ++x) {
        const std::uint32_t got = PixelColor(q.block, x, y), want = PixelValue(image, x, y);
        for (int c = 0; c < 3; ++c) {
          const double d = double(int(got >> (8 * c) & 0xFF) - int(want >> (8 * c) & 0xFF));
          squares += d * d;
        }
      }
    }
    const double psnr =
        10 * std::log10(255.0 * 255.0 * 3 * double(v.header.biWidth) * double(v.header.biHeight) / squares);
    EXPECT_GT(psnr, floor);
  }
}

// The pixels of a 24-bit DIB as the palette's choosers read them.
dib::PixelRows RowsOf(const Bytes& dib) {
  const DibView v = ViewOf(dib);
  const auto width = std::uint32_t(v.header.biWidth), height = std::uint32_t(v.header.biHeight);
  return {dib.data() + 40, width, height, (width * 3 + 3) / 4 * 4};
}

// Choosing the palette leaves each colour of the image's set holding its
// entry, which the undiffused mapping then looks up without a search: it
// must be the entry that a search of the whole palette finds, the nearest
// in squared distance with ties to the lowest index. Palettes searched
// whole and through bounds (more than 64 entries), both starts of a small
// palette for many colours (more than 16,384), a colour halfway between two
// entries, and an image's own colours (each its index).
TEST_F(ConvertTest, EachColourOfTheSetHoldsTheEntryThatASearchOfTheWholePaletteFinds) {
  std::mt19937 random(41);
  std::uniform_int_distribution<int> level(0, 255), jitter(-12, 12), pick(0, 39);
  std::vector<Bytes> images;
  images.push_back(RandomDib(random, 24, 200, 120, 0));  // some 24,000 colours
  {
    // Clusters of close colours, a few thousand of them.
    std::vector<std::uint8_t> centres(3 * 40);
    for (auto& c : centres) c = std::uint8_t(level(random));
    Bytes pixels;
    for (int i = 0; i < 96 * 80; ++i) {
      const int k = pick(random);
      for (int c = 0; c < 3; ++c) pixels.push_back(std::uint8_t(std::clamp(centres[3 * k + c] + jitter(random), 0, 255)));
    }
    images.push_back(PackedDib({.width = 96, .height = 80, .bits = 24}, {}, pixels));
  }
  {
    // Two heavy colours and one exactly between them: two entries at the
    // heavy ones leave it at the same distance from both.
    // (Rows of 16 pixels fill their words: no padding.)
    Bytes pixels;
    for (int i = 0; i < 200; ++i) pixels.insert(pixels.end(), {0, 0, std::uint8_t(i % 2 ? 20 : 0)});
    pixels.insert(pixels.end(), {0, 0, 10});
    for (int i = 0; i < 7; ++i) pixels.insert(pixels.end(), {0, 0, 0});
    images.push_back(PackedDib({.width = 16, .height = 13, .bits = 24}, {}, pixels));
  }
  images.push_back(Photograph("vgl_6434_0018a"));
  images.push_back(Photograph("vgl_6548_0026a"));
  for (const Bytes& image : images) {
    const dib::PixelRows rows = RowsOf(image);
    SCOPED_TRACE(rows.width);
    for (unsigned most : {2u, 16u, 17u, 64u, 65u, 256u}) {
      SCOPED_TRACE(most);
      std::vector<dib::Rgb8> palette(256);
      dib::ColourSet set;
      const unsigned exact = dib::ExactColors(rows, most, palette.data(), &set);
      const unsigned count = exact > 0 ? exact : dib::AdaptivePalette(rows, most, palette.data(), true, &set);
      ASSERT_GT(count, 0u);
      if (!set.filled()) continue;  // too many colours for a set
      ASSERT_TRUE(set.HoldsEntries());
      palette.resize(count);
      for (std::uint32_t y = 0; y < rows.height; ++y) {
        const std::uint8_t* p = rows.Row(y);
        for (std::uint32_t x = 0; x < rows.width; ++x, p += 3) {
          const dib::Rgb8 c{p[2], p[1], p[0]};
          ASSERT_EQ(set.ValueOf(c.r, c.g, c.b), NearestByHand(c, palette)) << x << "," << y;
        }
      }
    }
  }
}

// Choosing the palette weighs each colour by its pixels, however they lie:
// counting finds a run's slot once in rows of long runs and each pixel's in
// rows of short ones, chosen by the row above, so rows of both kinds follow
// each of both. Black and blue (0, 0, 100) share the entry that is not
// white: their mean weighted by 72 and 96 pixels.
TEST_F(ConvertTest, AColoursWeightInThePaletteIsItsPixelCountWhateverItsRuns) {
  constexpr std::uint32_t kWidth = 48;
  const auto row = [](bool shortRuns) {
    Bytes pixels;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (shortRuns) {
        pixels.insert(pixels.end(), {std::uint8_t(x % 3 == 0 ? 0 : 100), 0, 0});  // black, blue, blue
      } else {
        const std::uint8_t level = x < 40 ? 255 : 0;  // 40 white, 8 black
        pixels.insert(pixels.end(), {level, level, level});
      }
    }
    return pixels;
  };
  Bytes pixels;
  for (const bool shortRuns : {true, false, true, false, false, true}) {
    const Bytes r = row(shortRuns);
    pixels.insert(pixels.end(), r.begin(), r.end());
  }
  const Bytes image = PackedDib({.width = kWidth, .height = 6, .bits = 24}, {}, pixels);
  std::vector<dib::Rgb8> palette(256);
  const unsigned count = dib::AdaptivePalette(RowsOf(image), 2, palette.data(), true);
  ASSERT_EQ(count, 2u);
  palette.resize(count);
  const int blackPixels = 3 * 16 + 3 * 8, bluePixels = 3 * 32;
  const auto blue = std::uint8_t((2 * 100 * bluePixels + blackPixels + bluePixels) / (2 * (blackPixels + bluePixels)));
  const auto rgb = [](const dib::Rgb8& c) { return std::uint32_t{c.r} << 16 | c.g << 8 | c.b; };
  std::vector<std::uint32_t> found{rgb(palette[0]), rgb(palette[1])};
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::uint32_t>{blue, 0xFFFFFF}));
}

TEST_F(ConvertTest, AnImageOfFewColoursComesBackExactAndACallerPaletteGivesNearestEntries) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> pick(0, 9);
  const auto caller = CallerEntries(40);
  Bytes pixels;
  for (int i = 0; i < 32 * 20; ++i) {
    const int k = pick(random);
    pixels.insert(pixels.end(), {std::uint8_t(25 * k), std::uint8_t(k * k), std::uint8_t(200 - 9 * k)});
  }
  const Bytes image = PackedDib({.width = 32, .height = 20, .bits = 24}, {}, pixels);
  for (short depth : {short{4}, short{8}}) {
    // The quantiser is handed at most maxColors of the caller's entries.
    const std::vector<std::uint32_t> callerColors = ColorsOf(caller, depth == 8 ? 40 : 16);
    for (short option : {short{0}, short{1}}) {
      const Quantized exact = Quantize(image, depth, option, 1);
      ExpectContract(image, exact, static_cast<unsigned>(depth));
      EXPECT_EQ(ViewOf(exact.block).colors, 10u);
      const Quantized mapped =
          Quantize(image, depth, 0, 2, std::vector<PALETTEENTRY>(caller.begin(), caller.begin() + callerColors.size()));
      ExpectContract(image, mapped, static_cast<unsigned>(depth));
      for (std::uint32_t y = 0; y < 20; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
          EXPECT_EQ(PixelColor(exact.block, x, y), PixelValue(image, x, y));
          // The entry chosen is as near as any of the caller's.
          const std::uint32_t want = PixelValue(image, x, y);
          std::uint32_t best = 0xFFFFFFFF;
          for (std::uint32_t c : callerColors) best = std::min(best, Distance(c, want));
          EXPECT_EQ(Distance(PixelColor(mapped.block, x, y), want), best);
        }
      }
    }
  }
}

TEST_F(ConvertTest, TheQuantiserReportsFromThirtyFourToNinetyNineAndAStopStillGivesAValidImage) {
  std::mt19937 random(5);
  const Bytes image = RandomDib(random, 24, 40, 100, 0);
  ProgressRecorder::Reset();
  ExpectContract(image, Quantize(image, 8, 1, 1, {}, ProgressRecorder::Callback), 8);
  const auto calls = ProgressRecorder::Calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_LE(calls.size(), 30u) << "a modest rate";
  EXPECT_EQ(calls.front(), 34);
  EXPECT_EQ(calls.back(), 99);
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
  for (std::size_t stopAt : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(stopAt);
    std::vector<short> answers(stopAt - 1, 1);
    answers.push_back(0);
    ProgressRecorder::Reset(answers);
    ExpectContract(image, Quantize(image, 8, 1, 1, {}, ProgressRecorder::Callback), 8);
    EXPECT_EQ(ProgressRecorder::Calls().size(), stopAt) << "no call after the stop";
  }
}

// The loads with options cap the colours of a reduction; without a cap the
// case table above holds unchanged.
TEST_F(ConvertTest, AColourCapLimitsEveryReductionAndBringsAPaletteImageUnderItAtItsOwnDepth) {
  std::mt19937 random(11);
  const Bytes wide = RandomDib(random, 24, 40, 30, 0);
  const Bytes eight = RandomDib(random, 8, 40, 30, 256);
  const Bytes four = RandomDib(random, 4, 40, 30, 16);
  const auto caller = CallerEntries(40);
  struct Case {
    const char* name;
    const Bytes* source;
    short from, to, cap;
    const std::vector<PALETTEENTRY>* palette;
    unsigned bits, colors;  // of the image afterwards
  };
  const std::vector<PALETTEENTRY> none;
  const Case cases[] = {
      {"24 to 8, cap 100", &wide, 24, 8, 100, &none, 8, 100},
      {"24 to 4, cap 5", &wide, 24, 4, 5, &none, 4, 5},
      {"24 to 8, cap 2", &wide, 24, 8, 2, &none, 8, 2},
      {"8 to 8, cap 100: reduced at its depth", &eight, 8, 8, 100, &none, 8, 100},
      {"8 to 24, cap 100: reduced at its own depth, not widened", &eight, 8, 24, 100, &none, 8, 100},
      {"8 to 4, cap 5", &eight, 8, 4, 5, &none, 4, 5},
      {"4 to 4, cap 5", &four, 4, 4, 5, &none, 4, 5},
      {"4 to 8, cap 5: reduced at its own depth", &four, 4, 8, 5, &none, 4, 5},
      {"4 to 8, cap 100: within it, untouched", &four, 4, 8, 100, &none, 4, 16},
      {"8 to 8, no cap: untouched", &eight, 8, 8, 0, &none, 8, 256},
      {"8 to 8, cap 256: no cap", &eight, 8, 8, 256, &none, 8, 256},
      {"24 to 8, a caller palette of 40 and cap 10: its first 10", &wide, 24, 8, 10, &caller, 8, 10},
      {"24 to 1, cap 5: the dither, unaffected", &wide, 24, 1, 5, &none, 1, 2},
      {"24 to 0, cap 5: the 16 VGA colours, unaffected", &wide, 24, 0, 5, &none, 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HGLOBAL block = BlockOf(*c.source);
    void* image = GlobalLock(block);
    EXPECT_EQ(dib::ConvertDepth(&image, c.from, c.to, 0, static_cast<short>(c.palette->size()), c.palette->data(), 0,
                                nullptr, nullptr, c.cap),
              1);
    HGLOBAL handle = GlobalHandle(image);
    const Bytes out(static_cast<std::uint8_t*>(image), static_cast<std::uint8_t*>(image) + GlobalSize(handle));
    dib::FreeHeldBlock(image);
    const DibView v = ViewOf(out);
    EXPECT_EQ(v.header.biBitCount, c.bits);
    EXPECT_EQ(v.colors, c.colors);
    if (c.palette == &caller) EXPECT_EQ(TableOf(out), ColorsOf(caller, 10));
  }
}

}  // namespace
}  // namespace dibload::test
