// PNG loading: PngSuite and the other corpus PNGs against libpng's own
// decode with the same requests (and against the corpus reference where no
// gamma, background or transparency applies); the reader's table of colour
// types and depths, its progress, stopping, and what it makes of bad input.
#include <png.h>

#include <fstream>
#include <set>
#include <sstream>

#include "readers/png_reader.h"
#include "resources/message_table.h"
#include "tests/support/address_space.h"
#include "tests/support/dib_reference.h"
#include "tests/support/png_support.h"
#include "tests/support/progress_recorder.h"

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;


struct Loaded {
  short code = 0;
  Rgb image;
};

Loaded Load(const std::filesystem::path& path, bool fromMemory, short targetBits = 24) {
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  Loaded loaded;
  if (fromMemory) {
    const Bytes bytes = ReadFileBytes(path);
    loaded.code = LoadPngMemory(bytes.data(), static_cast<DWORD>(bytes.size()), targetBits, 0, &bitmap, &palette,
                                nullptr, 0);
  } else {
    loaded.code = LoadPngFile(path.string().c_str(), targetBits, 0, &bitmap, &palette, nullptr, 0);
  }
  if (loaded.code == DIBLOAD_OK) loaded.image = ReadBack24(bitmap);
  DeleteObject(bitmap);
  DeleteObject(palette);
  return loaded;
}

class PngTest : public LeakCheckedTest {};

TEST_F(PngTest, EveryValidCorpusPngEqualsLibpngsDecodeAndThePlainOnesTheReference) {
  int checked = 0, plain = 0;
  for (const auto& entry : Corpus("png")) {
    if (entry.valid != "yes") continue;
    SCOPED_TRACE(entry.file);
    const auto path = DataDir() / "corpus" / entry.file;
    const PngOracle oracle = DecodeWithLibpng(ReadFileBytes(path));
    ASSERT_TRUE(oracle.ok) << "libpng refuses it";
    for (bool fromMemory : {false, true}) {
      const Loaded loaded = Load(path, fromMemory);
      ASSERT_EQ(loaded.code, DIBLOAD_OK) << (fromMemory ? "memory" : "file");
      EXPECT_EQ(loaded.image, oracle.image) << (fromMemory ? "memory" : "file");
    }
    if (oracle.plain) {
      EXPECT_EQ(oracle.image, ReadPngRgb(DataDir() / "corpus" / entry.reference)) << "the reference";
      ++plain;
    }
    ++checked;
  }
  EXPECT_GE(checked, 120);
  EXPECT_GE(plain, 12);  // most of PngSuite declares a gamma of 1.0
}

TEST_F(PngTest, CorruptAndBrokenFilesGiveANegativeCodeAndLeaveNothing) {
  int checked = 0;
  for (const auto& entry : Corpus("png")) {
    if (entry.valid == "yes") continue;
    SCOPED_TRACE(entry.file);
    const Loaded fromFile = Load(DataDir() / "corpus" / entry.file, false);
    const Loaded fromMemory = Load(DataDir() / "corpus" / entry.file, true);
    EXPECT_EQ(fromFile.code, fromMemory.code);
    if (entry.valid == "no" || entry.notes.find("CORRUPT") != std::string::npos) {
      EXPECT_LT(fromFile.code, 0);
    } else if (fromFile.code == DIBLOAD_OK) {
      EXPECT_GT(fromFile.image.width, 0);
    }
    std::cout << "  " << entry.file << ": " << (fromFile.code == DIBLOAD_OK ? "loads" : std::to_string(fromFile.code))
              << "\n";
    ++checked;
  }
  EXPECT_GE(checked, 15);
}

struct Read {
  short code = 0;
  short sourceBits = 0;
  short continueFlag = 1;
  Bytes block;
};

Read ReadPng(const Bytes& file, short targetBits = 24, ProgressCallback progress = nullptr) {
  Read r;
  void* block = nullptr;
  static const std::uint8_t kNothing = 0;
  r.code = readers::ReadPngImage(nullptr, file.empty() ? &kNothing : file.data(), static_cast<DWORD>(file.size()), 0,
                                 &r.sourceBits, &block, targetBits, &r.continueFlag, progress);
  if (r.code == DIBLOAD_OK) {
    HGLOBAL handle = GlobalHandle(block);
    r.block = Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + GlobalSize(handle));
    GlobalUnlock(handle);
    GlobalFree(handle);
  }
  return r;
}

std::vector<std::uint32_t> TableOf(const Bytes& block) {
  const DibView v = ViewOf(block);
  std::vector<std::uint32_t> colours;
  for (std::uint32_t i = 0; i < v.colors; ++i) {
    const std::uint8_t* e = block.data() + 40 + 4 * i;
    EXPECT_EQ(e[3], 0) << "reserved byte of entry " << i;
    colours.push_back(std::uint32_t{e[2]} << 16 | e[1] << 8 | e[0]);
  }
  return colours;
}

std::vector<std::uint32_t> Ramp(std::initializer_list<std::uint32_t> levels, std::size_t size) {
  std::vector<std::uint32_t> table;
  for (std::uint32_t level : levels) table.push_back(level * 0x010101);
  table.resize(size, 0x808080);
  return table;
}

TEST_F(PngTest, EachColourTypeAndDepthBecomesItsBlock) {
  std::vector<std::uint32_t> ten;
  for (std::uint32_t i = 0; i < 10; ++i) ten.push_back(0x102030 * i + 5);
  std::vector<std::uint32_t> tenThenGrey = ten;
  tenThenGrey.resize(16, 0x808080);
  struct Case {
    const char* name;
    PngSpec spec;
    unsigned bits;
    std::size_t blockBytes;
    std::uint32_t clrUsed, clrImportant;
    std::vector<std::uint32_t> table;  // empty: not looked at
  };
  const auto pattern = [](unsigned levels) { return [levels](int x, int y, int) { return unsigned(x + y) % levels; }; };
  std::vector<std::uint32_t> fourPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  std::vector<std::uint32_t> fourThenGrey = fourPalette;
  fourThenGrey.resize(256, 0x808080);
  const Case cases[] = {
      {"1 x 1 grey, 1 bit", {.width = 1, .height = 1, .colorType = 0, .bitDepth = 1}, 1, 52, 2, 2, Ramp({0, 255}, 2)},
      {"10 x 10 grey, 2 bits", {.width = 10, .height = 10, .colorType = 0, .bitDepth = 2, .sample = pattern(4)}, 8,
       1184, 256, 4, Ramp({0, 85, 170, 255}, 256)},
      {"grey, 4 bits", {.width = 3, .height = 2, .colorType = 0, .bitDepth = 4, .sample = pattern(16)}, 4,
       40 + 64 + 8, 16, 16, {}},
      {"palette of 10, 4 bits", {.width = 5, .height = 2, .colorType = 3, .bitDepth = 4, .palette = ten, .sample = pattern(10)},
       4, 40 + 64 + 8, 16, 10, tenThenGrey},
      {"palette of 4, 2 bits", {.width = 5, .height = 2, .colorType = 3, .bitDepth = 2, .palette = fourPalette, .sample = pattern(4)},
       8, 40 + 1024 + 16, 256, 256, fourThenGrey},
      {"16-bit RGB", {.width = 2, .height = 2, .colorType = 2, .bitDepth = 16, .sample = [](int x, int, int c) { return unsigned(0x1000 * (c + 1) + x); }},
       24, 40 + 16, 0, 0, {}},
      {"17 pixels, 4 bits", {.width = 17, .height = 1, .colorType = 0, .bitDepth = 4}, 4, 40 + 64 + 12, 16, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadPng(MakePng(c.spec));
    ASSERT_EQ(r.code, DIBLOAD_OK);
    EXPECT_EQ(r.sourceBits, static_cast<short>(c.bits));
    const DibView v = ViewOf(r.block);
    EXPECT_EQ(v.header.biBitCount, c.bits);
    EXPECT_EQ(r.block.size(), c.blockBytes);
    EXPECT_EQ(v.header.biClrUsed, c.clrUsed);
    EXPECT_EQ(v.header.biClrImportant, c.clrImportant);
    EXPECT_EQ(v.header.biSizeImage, v.stride * std::uint32_t(c.spec.height));
    if (!c.table.empty()) {
      EXPECT_EQ(TableOf(r.block), c.table);
    }
    // Picture row y is storage row height - 1 - y; the values as written.
    for (int y = 0; y < c.spec.height; ++y) {
      for (int x = 0; x < c.spec.width; ++x) {
        const std::uint32_t stored = PixelValue(r.block, std::uint32_t(x), std::uint32_t(c.spec.height - 1 - y));
        if (c.bits == 24) {
          EXPECT_EQ(stored, (c.spec.sample(x, y, 0) >> 8) << 16 | (c.spec.sample(x, y, 1) >> 8) << 8 | c.spec.sample(x, y, 2) >> 8)
              << "blue, green, red, each the high byte";
        } else {
          EXPECT_EQ(stored, c.spec.sample(x, y, 0)) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(PngTest, TransparentPixelsComeOutOnMidGreyOrGreySixteenAtEightAndSixteenBits) {
  for (int bitDepth : {8, 16}) {
    SCOPED_TRACE(bitDepth);
    const unsigned opaque = bitDepth == 8 ? 255 : 65535;
    // Pixel 0 transparent, pixel 1 opaque white.
    const auto rgba = [opaque](int x, int, int c) { return c == 3 ? (x == 0 ? 0u : opaque) : opaque; };
    const Read colour = ReadPng(MakePng({.width = 2, .height = 1, .colorType = 6, .bitDepth = bitDepth, .sample = rgba}));
    ASSERT_EQ(colour.code, DIBLOAD_OK);
    EXPECT_EQ(PixelValue(colour.block, 0, 0), 0x808080u);
    EXPECT_EQ(PixelValue(colour.block, 1, 0), 0xFFFFFFu);
    const auto greyAlpha = [opaque](int x, int, int c) { return c == 1 ? (x == 0 ? 0u : opaque) : opaque; };
    const Read grey = ReadPng(MakePng({.width = 2, .height = 1, .colorType = 4, .bitDepth = bitDepth, .sample = greyAlpha}));
    ASSERT_EQ(grey.code, DIBLOAD_OK);
    EXPECT_EQ(PixelValue(grey.block, 0, 0), 16u);
    EXPECT_EQ(PixelValue(grey.block, 1, 0), 255u);
  }
}

TEST_F(PngTest, TheCommonFileGammaLeavesSamplesAsTheyAre) {
  const auto grey = [](int x, int, int) { return unsigned(x * 64); };
  const Read none = ReadPng(MakePng({.width = 4, .height = 1, .colorType = 0, .bitDepth = 8, .sample = grey}));
  const Read srgb = ReadPng(MakePng({.width = 4, .height = 1, .colorType = 0, .bitDepth = 8, .gamma = 1 / 2.2, .sample = grey}));
  const Read linear = ReadPng(MakePng({.width = 4, .height = 1, .colorType = 0, .bitDepth = 8, .gamma = 1.0, .sample = grey}));
  ASSERT_EQ(srgb.code, DIBLOAD_OK);
  for (std::uint32_t x = 0; x < 4; ++x) {
    EXPECT_NEAR(double(PixelValue(srgb.block, x, 0)), double(PixelValue(none.block, x, 0)), 1.0) << x;
  }
  EXPECT_GT(PixelValue(linear.block, 2, 0), 128u + 40) << "linear samples are brightened for the display";
}

// The reader corrects palettes, grey of up to 8 bits and 8-bit colour itself
// (the decoder's arithmetic, its table kept between files): every sample
// value at every depth, at gammas on both sides of the threshold within
// which nothing is corrected, comes out as libpng's own correction makes it.
TEST_F(PngTest, EveryGammaCorrectsEverySampleAsLibpngDoes) {
  struct Kind {
    int colorType, bitDepth;
  };
  const Kind kinds[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {3, 1}, {3, 2}, {3, 4}, {3, 8}, {2, 8}};
  // File gammas in the decoder's fixed point (1/100,000): 43,182 and 47,727
  // are the threshold's edges on a 2.2 display, 45,455 the common 1/2.2.
  const int gammas[] = {1000, 20000, 43181, 43182, 43183, 45455, 47726, 47727, 47728, 70000, 100000, 250000, 1000000};
  for (const Kind kind : kinds) {
    const unsigned values = 1u << kind.bitDepth;
    std::vector<std::uint32_t> palette;
    for (unsigned i = 0; kind.colorType == 3 && i < values; ++i) {
      palette.push_back((i * 255 / (values - 1)) << 16 | ((255 - i * 13) & 255) << 8 | ((i * 7 + 3) & 255));
    }
    for (bool interlaced : {false, true}) {
      for (int gamma : gammas) {
        SCOPED_TRACE("colour type " + std::to_string(kind.colorType) + ", " + std::to_string(kind.bitDepth) +
                     " bits, gamma " + std::to_string(gamma) + (interlaced ? ", interlaced" : ""));
        const Bytes file = MakePng({.width = 17,
                                    .height = 16,
                                    .colorType = kind.colorType,
                                    .bitDepth = kind.bitDepth,
                                    .interlaced = interlaced,
                                    .palette = palette,
                                    .gamma = gamma / 100000.0,
                                    .sample = [values](int x, int y, int c) {
                                      return unsigned(x + 17 * y + 85 * c) % values;
                                    }});
        const PngOracle oracle = DecodeWithLibpng(file);
        ASSERT_TRUE(oracle.ok);
        HBITMAP bitmap = nullptr;
        HPALETTE logical = nullptr;
        ASSERT_EQ(LoadPngMemory(file.data(), static_cast<DWORD>(file.size()), 24, 0, &bitmap, &logical, nullptr, 0),
                  DIBLOAD_OK);
        EXPECT_EQ(ReadBack24(bitmap), oracle.image);
        DeleteObject(bitmap);
        DeleteObject(logical);
      }
    }
  }
}

// The reader finishes 16-bit samples and alpha channels of images with a
// gamma itself, from the decoder's plain rows (its arithmetic, the tables
// kept between files): every 16-bit value of every channel (every 8-bit one
// against every alpha), at gammas on both sides of the threshold and with
// the sBIT depths that change how many bits the decoder's tables keep, onto
// the fallback background or a bKGD colour (with a tRNS colour for 16-bit
// grey and colour), comes out as libpng's own transformations make it,
// interlaced or not (also at sizes where passes have no pixels).
TEST_F(PngTest, SixteenBitSamplesAndAlphaAreFinishedAsLibpngDoes) {
  struct Kind {
    int colorType, bitDepth;
  };
  const Kind kinds[] = {{4, 8}, {6, 8}, {0, 16}, {2, 16}, {4, 16}, {6, 16}};
  const int gammas[] = {20000, 43182, 45455, 47727, 100000, 250000};
  for (const Kind kind : kinds) {
    const int channels = kind.colorType == 0 ? 1 : kind.colorType == 2 ? 3 : kind.colorType == 4 ? 2 : 4;
    const bool alpha = channels == 2 || channels == 4;
    // 256 x 256 pixels: at 16 bits every value in every colour channel (each
    // channel its own order) and alphas spread over the range, 0 and 65,535
    // among them; at 8 bits every value against every alpha.
    const auto sample = [&](int x, int y, int c) -> unsigned {
      const unsigned v = unsigned(y * 256 + x);
      if (kind.bitDepth == 8) return alpha && c == channels - 1 ? unsigned(y) : unsigned(x + 85 * c) % 256;
      if (alpha && c == channels - 1) return x % 16 == 0 ? 0u : x % 16 == 1 ? 65535u : (v * 40503u + 7u) % 65536u;
      return (v * (2u * unsigned(c) + 1u) + 4099u * unsigned(c)) % 65536u;
    };
    // The backdrops: the fallback, a bKGD colour, and for 16-bit grey and
    // colour a bKGD colour with a tRNS colour: the first pixel's, or for
    // colour one that only its red and blue match (no pixel is of it).
    const std::uint16_t top = kind.bitDepth == 8 ? 255 : 65535;
    const std::array<std::uint16_t, 3> background = {std::uint16_t(top / 3 * 2), std::uint16_t(top / 50), top};
    std::array<std::uint16_t, 3> firstPixel{};
    for (int c = 0; c < 3 && c < channels; ++c) firstPixel[std::size_t(c)] = std::uint16_t(sample(0, 0, c));
    std::array<std::uint16_t, 3> nearMiss = firstPixel;
    nearMiss[1] = std::uint16_t(sample(1, 0, 1));
    struct Shape {
      int width, height;
      bool interlaced;
    };
    const Shape shapes[] = {{256, 256, false}, {256, 256, true}, {1, 1, true}, {3, 5, true}};
    for (int backdrop : {0, 1, 2, 3}) {
      if (backdrop >= 2 && (alpha || kind.bitDepth == 8)) continue;
      if (backdrop == 3 && channels != 3) continue;
      for (int significantBits : {0, 13, 10, 4}) {
        if ((kind.bitDepth == 8 || backdrop > 0) && significantBits > 0) continue;
        for (const Shape shape : shapes) {
          for (int gamma : gammas) {
            SCOPED_TRACE("colour type " + std::to_string(kind.colorType) + ", " + std::to_string(kind.bitDepth) +
                         " bits, backdrop " + std::to_string(backdrop) + ", sBIT " + std::to_string(significantBits) +
                         ", gamma " + std::to_string(gamma) + ", " + std::to_string(shape.width) + " x " +
                         std::to_string(shape.height) + (shape.interlaced ? ", interlaced" : ""));
            PngSpec spec{.width = shape.width,
                         .height = shape.height,
                         .colorType = kind.colorType,
                         .bitDepth = kind.bitDepth,
                         .interlaced = shape.interlaced,
                         .gamma = gamma / 100000.0,
                         .significantBits = significantBits,
                         .sample = sample};
            if (backdrop > 0) spec.backgroundColour = background;
            if (backdrop >= 2) spec.transparentColour = backdrop == 2 ? firstPixel : nearMiss;
            const Bytes file = MakePng(spec);
            const PngOracle oracle = DecodeWithLibpng(file);
            ASSERT_TRUE(oracle.ok);
            HBITMAP bitmap = nullptr;
            HPALETTE logical = nullptr;
            ASSERT_EQ(
                LoadPngMemory(file.data(), static_cast<DWORD>(file.size()), 24, 0, &bitmap, &logical, nullptr, 0),
                DIBLOAD_OK);
            EXPECT_EQ(ReadBack24(bitmap), oracle.image);
            DeleteObject(bitmap);
            DeleteObject(logical);
          }
        }
      }
    }
  }
}

// The kinds whose samples the reader finishes through tables of a gamma:
// colour type and bit depth.
constexpr int kTableKinds[][2] = {{6, 8}, {4, 16}, {2, 16}};
int nestedLoads = 0;
int nestedKind = 0;  // the kind of the loads started, as the first load's
// A progress call that starts a load of its own, on the same thread and with
// a gamma of its own, while the first load still has rows to finish.
short DIBLOAD_CDECL LoadAnotherGamma(int) {
  const Bytes other = MakePng({.width = 2,
                               .height = 1,
                               .colorType = kTableKinds[nestedKind][0],
                               .bitDepth = kTableKinds[nestedKind][1],
                               .gamma = 0.2 + 0.07 * ++nestedLoads,
                               .sample = [](int x, int, int c) { return unsigned(x * 20000 + c * 77); }});
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  LoadPngMemory(other.data(), static_cast<DWORD>(other.size()), 24, 0, &bitmap, &palette, nullptr, 0);
  DeleteObject(bitmap);
  DeleteObject(palette);
  return 1;
}

TEST_F(PngTest, ALoadStartedFromAProgressCallLeavesTheRowsOfTheLoadThatCalledIt) {
  // The reader keeps a few gammas' tables on each thread: the loads started
  // between one row and the next ask for more gammas than it keeps.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("colour type " + std::to_string(kTableKinds[k][0]) + ", " + std::to_string(kTableKinds[k][1]) +
                 " bits");
    const Bytes file = MakePng({.width = 64,
                                .height = 100,
                                .colorType = kTableKinds[k][0],
                                .bitDepth = kTableKinds[k][1],
                                .gamma = 1.0,
                                .sample = [](int x, int y, int c) { return unsigned((x * 1031 + y * 613) * (c + 1)); }});
    const Read alone = ReadPng(file);
    ASSERT_EQ(alone.code, DIBLOAD_OK);
    nestedLoads = 0;
    nestedKind = k;
    const Read interrupted = ReadPng(file, 24, LoadAnotherGamma);
    ASSERT_EQ(interrupted.code, DIBLOAD_OK);
    EXPECT_GT(nestedLoads, 10);
    EXPECT_TRUE(interrupted.block == alone.block);
  }
}

struct ProgressCase {
  const char* name;
  int height;
  bool interlaced;
  short targetBits;
  std::vector<int> expected;  // empty: see count/first/last
  std::size_t count;
  int first, last;
};

TEST_F(PngTest, ProgressFollowsTheRowVisitsOnBothScales) {
  std::vector<int> tens, whole100, third100;
  for (int i = 1; i <= 10; ++i) tens.push_back(10 * i);
  for (int i = 1; i <= 97; i += 4) whole100.push_back(i);
  for (int i = 1; i <= 29; i += 4) third100.push_back(i);
  const ProgressCase cases[] = {
      {"100 rows, whole scale", 100, false, 24, whole100, 25, 1, 97},
      {"100 rows, first third", 100, false, 4, third100, 8, 1, 29},
      {"10 rows", 10, false, 8, tens, 10, 10, 100},
      {"10 rows interlaced", 10, true, 8, {}, 35, 1, 98},
  };
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressRecorder::Reset();
    const Read r = ReadPng(MakePng({.width = 3, .height = c.height, .colorType = 0, .bitDepth = 8, .interlaced = c.interlaced}),
                           c.targetBits, ProgressRecorder::Callback);
    ASSERT_EQ(r.code, DIBLOAD_OK);
    const auto calls = ProgressRecorder::Calls();
    if (!c.expected.empty()) {
      EXPECT_EQ(calls, c.expected);
    }
    ASSERT_EQ(calls.size(), c.count);
    EXPECT_EQ(calls.front(), c.first);
    EXPECT_EQ(calls.back(), c.last);
  }
  // 1 x 1: one call, 100 on the whole scale, 33 on the first third.
  for (auto [target, percent] : {std::pair{short{24}, 100}, std::pair{short{0}, 33}}) {
    ProgressRecorder::Reset();
    ReadPng(MakePng({.width = 1, .height = 1, .colorType = 0, .bitDepth = 1}), target, ProgressRecorder::Callback);
    EXPECT_EQ(ProgressRecorder::Calls(), std::vector<int>{percent});
  }
}

TEST_F(PngTest, AStopKeepsTheRowsReadAndSkipsTheRestOfTheStream) {
  const auto grey = [](int x, int y, int) { return unsigned(1 + x + y); };
  Bytes file = MakePng({.width = 3, .height = 100, .colorType = 0, .bitDepth = 8, .sample = grey});
  ProgressRecorder::Reset({0});
  const Read stopped = ReadPng(file, 24, ProgressRecorder::Callback);
  ASSERT_EQ(stopped.code, DIBLOAD_OK);
  EXPECT_EQ(stopped.continueFlag, 0);
  const DibView v = ViewOf(stopped.block);
  EXPECT_EQ(Bytes(stopped.block.begin() + std::ptrdiff_t(v.pixelOffset), stopped.block.end()),
            Bytes(stopped.block.size() - v.pixelOffset, 0))
      << "no row read";
  // Interlaced, stopped in the third pass: the stream's end is never read,
  // so a stream cut after its image data still loads.
  Bytes interlaced = MakePng({.width = 8, .height = 10, .colorType = 0, .bitDepth = 8, .interlaced = true, .sample = grey});
  interlaced.resize(interlaced.size() - 12);  // no IEND
  ProgressRecorder::Reset();
  EXPECT_EQ(ReadPng(interlaced).code, DIBLOAD_E_PNG_TRUNCATED) << "read to its end, it is cut short";
  std::vector<short> answers(12, 1);  // 5 calls a pass: the 11th is in the third pass
  answers[10] = 0;
  ProgressRecorder::Reset(answers);
  const Read third = ReadPng(interlaced, 24, ProgressRecorder::Callback);
  EXPECT_EQ(third.code, DIBLOAD_OK);
  EXPECT_EQ(ProgressRecorder::Calls().size(), 11u);
  // No progress: every row, the flag untouched.
  const Read all = ReadPng(file);
  EXPECT_EQ(all.continueFlag, 1);
  EXPECT_EQ(PixelValue(all.block, 0, 0), 1u + 99);
}

TEST_F(PngTest, BadInputGivesTheDecodersCodesAndOneBox) {
  dibload::testing::RecordMessageBoxes(true);
  Bytes good = MakePng({.width = 4, .height = 4, .colorType = 2, .bitDepth = 8});
  Bytes badCrc = good;
  badCrc[29] ^= 1;  // the IHDR's CRC
  Bytes truncated(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2));
  const Bytes wide = MakePng({.width = 32768, .height = 1, .colorType = 0, .bitDepth = 1});
  const Bytes wide24 = MakePng({.width = 21845, .height = 1, .colorType = 2, .bitDepth = 8});
  const Bytes widest24 = MakePng({.width = 21844, .height = 1, .colorType = 2, .bitDepth = 8});
  struct Case {
    const char* name;
    Bytes file;
    short code;
  };
  const Case cases[] = {
      {"a BMP", BmpFile(PackedDib({.width = 1, .height = 1, .bits = 24}, {}, Bytes(4, 0)), 40), DIBLOAD_E_PNG_NOT_PNG},
      {"nothing", {}, DIBLOAD_E_PNG_TRUNCATED},
      {"a bad CRC", badCrc, DIBLOAD_E_PNG_CORRUPT},
      {"cut in half", truncated, DIBLOAD_E_PNG_TRUNCATED},
      {"32,768 wide", wide, DIBLOAD_E_PNG_TOO_LARGE},
      {"24 bits, 21,845 wide", wide24, DIBLOAD_E_PNG_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HBITMAP bitmap = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});
    HPALETTE palette = nullptr;
    EXPECT_EQ(LoadPngMemory(c.file.empty() ? nullptr : c.file.data(), static_cast<DWORD>(c.file.size()), 24, 0, &bitmap,
                            &palette, nullptr, 1),
              c.code);
    EXPECT_EQ(bitmap, reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1}));
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, resources::FindMessage(static_cast<std::uint16_t>(c.code)));
  }
  EXPECT_EQ(ReadPng(widest24).code, DIBLOAD_OK) << "the widest 24-bit image that fits";
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  EXPECT_EQ(LoadPngFile("/no/such.png", 24, 0, &bitmap, &palette, nullptr, 0), DIBLOAD_E_CANNOT_OPEN);
  EXPECT_EQ(LoadPngFile("/no/such.png", 24, 0, nullptr, &palette, nullptr, 0), DIBLOAD_E_NO_OUTPUT);
  EXPECT_EQ(LoadBmpMemory(good.data(), 4, 24, 0, &bitmap, nullptr, nullptr, 0), DIBLOAD_E_NO_OUTPUT);
}

TEST_F(PngTest, EveryAllocationFailedInTurnGivesItsCodeAndLeaksNothing) {
  const Bytes file = MakePng({.width = 40, .height = 30, .colorType = 2, .bitDepth = 8, .interlaced = true,
                              .sample = [](int x, int y, int c) { return unsigned(x * 7 + y * 3 + c * 50) & 255; }});
  const auto codes = CodesUnderEachAllocationFailure([&](HBITMAP* bitmap, HPALETTE* palette) {
    return LoadPngMemory(file.data(), static_cast<DWORD>(file.size()), 8, 0, bitmap, palette, nullptr, 0);
  });
  // The memory input, the decoder and the block each fail in their own way;
  // a reduction's failure keeps the load.
  for (short code : {DIBLOAD_E_MEMORY_INPUT, DIBLOAD_E_NO_WORK_MEMORY, DIBLOAD_E_NO_IMAGE_MEMORY, DIBLOAD_OK}) {
    EXPECT_TRUE(codes.count(code)) << code;
  }
}

std::filesystem::path Regression(const char* name) {
  return std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions" / name;
}

// A header and image data of `dataBytes` bytes (no zlib stream: whatever
// comes of them, the header is what is looked at), then the end chunk.
Bytes HeaderWithData(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, bool interlaced,
                     std::size_t dataBytes = 4) {
  return PngOfChunks({PngChunk("IHDR", IhdrData(width, height, bitDepth, colorType, interlaced)),
                      PngChunk("IDAT", Bytes(dataBytes, 0x55)), PngChunk("IEND", {})});
}

short LoadBytes(const Bytes& png, bool fromMemory, short showErrors = 0) {
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  short code = 0;
  if (fromMemory) {
    code = LoadPngMemory(png.data(), static_cast<DWORD>(png.size()), 24, 0, &bitmap, &palette, nullptr, showErrors);
  } else {
    const auto path = std::filesystem::temp_directory_path() / "dibload_png_case.png";
    WriteFileBytes(path, png);
    code = LoadPngFile(path.string().c_str(), 24, 0, &bitmap, &palette, nullptr, showErrors);
    std::filesystem::remove(path);
  }
  DeleteObject(bitmap);
  DeleteObject(palette);
  return code;
}

TEST_F(PngTest, APictureItsDataCannotMakeIsRefusedBeforeAnythingOfItsSizeIsReserved) {
  // 21,844 x 24,576 at 24 bits in 74 bytes: within the absolute bound, a
  // block of 1.5 GiB, 17 bytes of image data.
  const auto bomb = Regression("png_huge_picture_in_few_bytes.png");
  for (bool fromMemory : {false, true}) {
    SCOPED_TRACE(fromMemory ? "memory" : "file");
    const ReservedOutcome outcome = ReserveInChild([&] { return Load(bomb, fromMemory).code; });
    ASSERT_TRUE(outcome.reported);
    EXPECT_EQ(outcome.code, DIBLOAD_E_PNG_TOO_LARGE);
    EXPECT_LT(outcome.reservedKb, 64 * 1024) << "KiB of address space reserved by the load";
  }
  // The rule's edge: 4 bytes of data and the 16 of the chunks after it can
  // inflate to 20 x 1,032 = 20,640 bytes of filtered rows, a filter byte and
  // 100 samples a row (and a filter byte a row of every pass when
  // interlaced: 20,783 bytes for 204 rows).
  struct Case {
    std::uint32_t height;
    bool interlaced;
    bool refused;
  };
  for (const Case& c : {Case{204, false, false}, Case{205, false, true}, Case{204, true, true}, Case{200, true, false}}) {
    SCOPED_TRACE(std::to_string(c.height) + (c.interlaced ? " rows interlaced" : " rows"));
    const Bytes png = HeaderWithData(100, c.height, 8, PNG_COLOR_TYPE_GRAY, c.interlaced);
    for (bool fromMemory : {false, true}) {
      const short code = LoadBytes(png, fromMemory);
      if (c.refused) {
        EXPECT_EQ(code, DIBLOAD_E_PNG_TOO_LARGE) << (fromMemory ? "memory" : "file");
      } else {
        EXPECT_EQ(code, DIBLOAD_E_PNG_CORRUPT) << (fromMemory ? "memory" : "file") << ": its data is no zlib stream";
      }
    }
  }
}

TEST_F(PngTest, EveryHeaderBeyondThePictureBoundIsTooLarge) {
  dibload::testing::RecordMessageBoxes(true);
  struct Case {
    const char* name;
    std::uint32_t width, height;
    int bitDepth, colorType;
  };
  const Case cases[] = {
      {"32,768 wide", 32768, 1, 8, PNG_COLOR_TYPE_GRAY},
      {"1,000,001 wide (beyond the decoder's own limit)", 1000001, 1, 8, PNG_COLOR_TYPE_GRAY},
      {"2^31 - 1 wide", 0x7FFFFFFF, 1, 1, PNG_COLOR_TYPE_GRAY},
      {"1,000,001 high", 1, 1000001, 8, PNG_COLOR_TYPE_GRAY},
      {"32,767 x 32,767: more than 2^29 pixels", 32767, 32767, 1, PNG_COLOR_TYPE_GRAY},
      {"24 bits, 21,845 wide: a stride beyond 16 bits", 21845, 1, 8, PNG_COLOR_TYPE_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Enough data that the data rule allows the picture: only the bound.
    const Bytes png = HeaderWithData(c.width, c.height, c.bitDepth, c.colorType, false, 64);
    for (bool fromMemory : {false, true}) {
      EXPECT_EQ(LoadBytes(png, fromMemory, 1), DIBLOAD_E_PNG_TOO_LARGE) << (fromMemory ? "memory" : "file");
      const auto boxes = Boxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, resources::FindMessage(static_cast<std::uint16_t>(DIBLOAD_E_PNG_TOO_LARGE)));
    }
  }
}

TEST_F(PngTest, AChunkRefusedAsAbsurdDoesNotChangeTheCodeOfALaterFailure) {
  // A 2 GiB text chunk (the decoder's allocation for it refused, the chunk
  // passed over) in a file that then ends: the file is cut short.
  const Bytes text = PngOfChunks({PngChunk("IHDR", IhdrData(1, 1, 8, PNG_COLOR_TYPE_GRAY)),
                                  PngChunk("tEXt", Bytes(10, 'a'), 0x7FFFFFF0u)});
  for (bool fromMemory : {false, true}) {
    SCOPED_TRACE(fromMemory ? "memory" : "file");
    EXPECT_EQ(LoadBytes(Bytes(text.begin(), text.end() - 4), fromMemory), DIBLOAD_E_PNG_TRUNCATED);
    // A 1.9 GB sPLT after a dozen empty chunks, in 686 bytes.
    EXPECT_EQ(Load(Regression("png_huge_chunk_length.png"), fromMemory).code, DIBLOAD_E_PNG_TRUNCATED);
  }
}

TEST_F(PngTest, ABadCrcOnAnAncillaryChunkDropsTheChunkAndOnACriticalOneRefusesTheFile) {
  const auto grey = [](int x, int, int) { return unsigned(x * 64); };
  const Bytes plain = MakePng({.width = 4, .height = 1, .colorType = 0, .bitDepth = 8, .sample = grey});
  Bytes linear = MakePng({.width = 4, .height = 1, .colorType = 0, .bitDepth = 8, .gamma = 1.0, .sample = grey});
  const Read withGamma = ReadPng(linear);
  ASSERT_EQ(withGamma.code, DIBLOAD_OK);
  const auto gama = FindChunk(linear, "gAMA");
  ASSERT_TRUE(gama);
  Bytes badGamma = linear;
  badGamma[*gama + 8 + 4] ^= 1;  // the gAMA chunk's CRC (4 bytes of data)
  const Read dropped = ReadPng(badGamma);
  ASSERT_EQ(dropped.code, DIBLOAD_OK);
  EXPECT_EQ(dropped.block, ReadPng(plain).block) << "as if the file had no gAMA";
  EXPECT_NE(dropped.block, withGamma.block);
  const auto idat = FindChunk(linear, "IDAT");
  ASSERT_TRUE(idat);
  Bytes badData = linear;
  const std::uint32_t length = std::uint32_t{badData[*idat]} << 24 | badData[*idat + 1] << 16 |
                               badData[*idat + 2] << 8 | badData[*idat + 3];
  badData[*idat + 8 + length] ^= 1;  // the IDAT chunk's CRC
  EXPECT_EQ(ReadPng(badData).code, DIBLOAD_E_PNG_CORRUPT);
}

}  // namespace
}  // namespace dibload::test
