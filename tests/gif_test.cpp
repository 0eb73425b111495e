// GIF loading with the library's own decoder: the corpus against giflib's
// decode of the same bytes and against the corpus reference, the scans'
// cases through both scans, and the load's codes, progress and failures.
#include <fcntl.h>
#include <gif_lib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "readers/gif_reader.h"
#include "resources/message_table.h"
#include "tests/support/address_space.h"
#include "tests/support/dib_reference.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;


// What the load of a GIF must show, from giflib's decode of its first image:
// the canvas (the screen grown to hold the image), the fill where the image
// is not or is transparent, and the image's own rectangle.
struct GiflibPicture {
  bool ok = false;
  Rgb canvas;
  Rgb image;  // the image's rectangle, as giflib's colours (transparent: the fill)
  bool transparent = false;
  int left = 0, top = 0;
};

GiflibPicture DecodeWithGiflib(const std::filesystem::path& path) {
  GiflibPicture p;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.string().c_str(), &error);
  if (gif == nullptr) return p;
  if (DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
    DGifCloseFile(gif, &error);
    return p;
  }
  const SavedImage& image = gif->SavedImages[0];
  const ColorMapObject* map = image.ImageDesc.ColorMap != nullptr ? image.ImageDesc.ColorMap : gif->SColorMap;
  GraphicsControlBlock control{};
  control.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif, 0, &control);
  const int entries = map != nullptr ? map->ColorCount : 256;
  const unsigned depthLimit = entries <= 2 ? 2 : entries <= 16 ? 16 : 256;
  const int transparent = control.TransparentColor;
  int fill = gif->SColorMap != nullptr ? gif->SBackGroundColor : transparent >= 0 ? transparent : 0;
  if (fill >= int(depthLimit)) fill = 0;
  const auto colourOf = [&](int index) -> std::uint32_t {
    if (index >= int(depthLimit)) index = 0;
    if (map == nullptr || index >= map->ColorCount) return 0;
    const GifColorType c = map->Colors[index];
    return std::uint32_t{c.Red} << 16 | c.Green << 8 | c.Blue;
  };
  const int w = image.ImageDesc.Width, h = image.ImageDesc.Height;
  p.left = image.ImageDesc.Left;
  p.top = image.ImageDesc.Top;
  const int cw = std::max(gif->SWidth, p.left + w), ch = std::max(gif->SHeight, p.top + h);
  p.canvas = {cw, ch, std::vector<std::uint32_t>(std::size_t(cw) * ch, colourOf(fill))};
  p.image = {w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int index = image.RasterBits[std::size_t(y) * w + x];
      if (index == transparent) {
        index = fill;
        p.transparent = true;
      }
      const std::uint32_t colour = colourOf(index);
      p.image.pixels.push_back(colour);
      p.canvas.pixels[std::size_t(p.top + y) * cw + p.left + x] = colour;
    }
  }
  p.ok = map != nullptr;
  DGifCloseFile(gif, &error);
  return p;
}

Rgb Crop(const Rgb& from, int left, int top, int width, int height) {
  Rgb out{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out.pixels.push_back(from.pixels[std::size_t(top + y) * from.width + left + x]);
  }
  return out;
}

struct Loaded {
  short code = 0;
  Rgb image;
};

Loaded Load(const std::filesystem::path& path, bool fromMemory, short targetBits = 24,
            ProgressCallback progress = nullptr, short showErrors = 0) {
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  Loaded loaded;
  const Bytes bytes = fromMemory ? ReadFileBytes(path) : Bytes{};
  loaded.code = fromMemory ? LoadGifMemory(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()),
                                           targetBits, 0, &bitmap, &palette, progress, showErrors)
                           : LoadGifFile(path.string().c_str(), targetBits, 0, &bitmap, &palette, progress, showErrors);
  if (loaded.code == DIBLOAD_OK) loaded.image = ReadBack24(bitmap);
  DeleteObject(bitmap);
  DeleteObject(palette);
  return loaded;
}

class GifTest : public LeakCheckedTest {};

TEST_F(GifTest, EveryValidCorpusGifEqualsGiflibsDecodeAndItsReference) {
  int checked = 0, againstReference = 0;
  for (const auto& entry : Corpus("gif")) {
    if (entry.valid != "yes") continue;
    SCOPED_TRACE(entry.file);
    const auto path = DataDir() / "corpus" / entry.file;
    const GiflibPicture giflib = DecodeWithGiflib(path);
    if (!giflib.ok) continue;  // no colour table: giflib has no colours to compare
    for (bool fromMemory : {false, true}) {
      const Loaded loaded = Load(path, fromMemory);
      ASSERT_EQ(loaded.code, DIBLOAD_OK) << (fromMemory ? "memory" : "file");
      EXPECT_EQ(loaded.image, giflib.canvas) << (fromMemory ? "memory" : "file");
      if (!giflib.transparent && fromMemory) {
        const Rgb reference = ReadPngRgb(DataDir() / "corpus" / entry.reference);
        EXPECT_EQ(Crop(loaded.image, giflib.left, giflib.top, giflib.image.width, giflib.image.height), reference)
            << "the image's rectangle against the reference";
        ++againstReference;
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 70);
  EXPECT_GE(againstReference, 40);
}

TEST_F(GifTest, TruncatedCorruptAndOddStreamsGiveAPictureOrACode) {
  for (const auto& entry : Corpus("gif")) {
    if (entry.valid == "yes") continue;
    SCOPED_TRACE(entry.file);
    const Loaded fromFile = Load(DataDir() / "corpus" / entry.file, false);
    const Loaded fromMemory = Load(DataDir() / "corpus" / entry.file, true);
    EXPECT_EQ(fromFile.code, fromMemory.code);
    EXPECT_EQ(fromFile.image, fromMemory.image);
    if (fromFile.code != DIBLOAD_OK) EXPECT_LT(fromFile.code, 0);
    std::cout << "  " << entry.file << ": "
              << (fromFile.code == DIBLOAD_OK ? "loads" : "code " + std::to_string(fromFile.code)) << "\n";
  }
  // Cut inside its image data after some rows: those rows, the rest
  // background, and result 1.
  const Loaded truncated = Load(DataDir() / "corpus" / "gif" / "gen_truncated_bird.gif", true);
  ASSERT_EQ(truncated.code, DIBLOAD_OK);
  const Rgb lenient = ReadPngRgb(DataDir() / "corpus" / "gif" / "ref" / "gen_truncated_bird.png");
  EXPECT_EQ(Crop(truncated.image, 0, 0, 192, 20), Crop(lenient, 0, 0, 192, 20)) << "the top rows";
}

// A GIF stream put together byte by byte, for the scans.
struct GifBytes {
  Bytes bytes;
  GifBytes& Add(std::initializer_list<int> values) {
    for (int v : values) bytes.push_back(std::uint8_t(v));
    return *this;
  }
  GifBytes& Table(int entries) {
    bytes.insert(bytes.end(), std::size_t(3 * entries), 0x40);
    return *this;
  }
};

GifBytes Header(int packed, int background = 7) {
  GifBytes g;
  g.Add({'G', 'I', 'F', '8', '9', 'a', 0x40, 0x01, 0xC8, 0x00, packed, background, 0});
  return g;
}

struct ScanResult {
  short result = 0;
  std::string descriptor, interlaceText;
  short width = 0, height = 0, bits = 0, hasTable = 0, background = 0, colours = 0, interlaced = 0;
  bool operator==(const ScanResult&) const = default;
};

ScanResult ScanMemory(const Bytes& bytes) {
  ScanResult r;
  char descriptor[16] = {}, interlace[32] = {};
  r.interlaced = 99;  // untouched unless an image descriptor is read
  TMemAccess memory(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()));
  r.result = ScanGifMemory(&memory, descriptor, &r.width, &r.height, &r.bits, &r.hasTable, &r.background, &r.colours,
                           interlace, &r.interlaced);
  r.descriptor = descriptor;
  r.interlaceText = interlace;
  return r;
}

ScanResult ScanFile(const Bytes& bytes) {
  const auto path = std::filesystem::temp_directory_path() / "dibload_scan.gif";
  WriteFileBytes(path, bytes);
  std::ifstream file(path, std::ios::binary);
  ScanResult r;
  char descriptor[16] = {}, interlace[32] = {};
  r.interlaced = 99;
  r.result = ScanGifFile(&file, descriptor, &r.width, &r.height, &r.bits, &r.hasTable, &r.background, &r.colours,
                         interlace, &r.interlaced);
  r.descriptor = descriptor;
  r.interlaceText = interlace;
  file.close();  // an open file cannot be removed on Windows
  std::filesystem::remove(path);
  return r;
}

TEST_F(GifTest, BothScansReadTheFieldsOfTheStream) {
  const ScanResult untouched{0, "none", "none", -1, -1, -1, -1, -1, -1, 99};
  auto with = [](ScanResult r, auto change) {
    change(r);
    return r;
  };
  const auto image = [](ScanResult& r, short w, short h, bool interlaced) {
    r.result = 1;
    r.descriptor = "img";
    r.width = w;
    r.height = h;
    r.interlaced = interlaced ? 1 : 0;
    r.interlaceText = interlaced ? "interlaced rows" : "off";
  };
  const auto table = [](ScanResult& r, short bits, short background) {
    r.bits = bits;
    r.hasTable = 1;
    r.colours = short(1 << bits);
    r.background = background;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    ScanResult memory;
    std::optional<ScanResult> file;  // when the file scan differs
  };
  const Bytes descriptor320 = {0x2C, 0, 0, 0, 0, 0x40, 0x01, 0xC8, 0x00, 0x00};
  const auto withImage = [&](GifBytes g) {
    g.bytes.insert(g.bytes.end(), descriptor320.begin(), descriptor320.end());
    return g.Add({8, 1, 0, 0, 0x3B}).bytes;
  };
  const std::vector<Case> cases = {
      {"256 colours, graphic control and comment", withImage(Header(0xF7).Table(256).Add({0x21, 0xF9, 4, 1, 0, 0, 0, 0, 0x21, 0xFE, 3, 'a', 'b', 'c', 0})),
       with(untouched, [&](ScanResult& r) { table(r, 8, 7); image(r, 320, 200, false); })},
      {"2 colours", withImage(Header(0x80).Table(2)), with(untouched, [&](ScanResult& r) { table(r, 1, 7); image(r, 320, 200, false); })},
      {"no global table, local 16 interlaced",
       Header(0x00).Add({0x2C, 0, 0, 0, 0, 5, 0, 6, 0, 0xC3}).Table(16).Add({4, 1, 0, 0, 0x3B}).bytes,
       with(untouched, [&](ScanResult& r) { table(r, 4, 7); image(r, 5, 6, true); })},
      {"no table at all", withImage(Header(0x00)), with(untouched, [&](ScanResult& r) { image(r, 320, 200, false); })},
      {"the trailer before any image", Header(0x80).Table(2).Add({0x3B}).bytes,
       with(untouched, [&](ScanResult& r) { table(r, 1, 7); r.result = 1; })},
      {"a PNG's first bytes", Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13}, with(untouched, [](ScanResult& r) { r.result = -1; })},
      {"X Y Z 8", withImage(GifBytes{Bytes{'X', 'Y', 'Z', '8', '7', 'a', 0x40, 1, 0xC8, 0, 0, 7, 0}}),
       with(untouched, [&](ScanResult& r) { image(r, 320, 200, false); })},
      {"ends inside an extension", Header(0x00).Add({0x21, 0xF9, 4, 1}).bytes, untouched},
      {"ends after the screen", Header(0x00).bytes, untouched},
      {"ends right after the descriptor", [&] { GifBytes g = Header(0x00); g.bytes.insert(g.bytes.end(), descriptor320.begin(), descriptor320.end()); return g.bytes; }(),
       with(untouched, [&](ScanResult& r) { image(r, 320, 200, false); r.result = 0; }),
       with(untouched, [&](ScanResult& r) { image(r, 320, 200, false); })},
      {"an extension whose first size byte is 0", withImage(Header(0x00).Add({0x21, 0x01, 0, 2, 'x', 'y', 0})),
       with(untouched, [&](ScanResult& r) { image(r, 320, 200, false); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScanMemory(c.bytes), c.memory) << "memory";
    EXPECT_EQ(ScanFile(c.bytes), c.file.value_or(c.memory)) << "file";
  }
  // The PNG: only the 6 header bytes are read.
  const Bytes png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13};
  TMemAccess memory(png.data(), static_cast<DWORD>(png.size()));
  char d[8], t[16];
  short n[7];
  ScanGifMemory(&memory, d, n, n + 1, n + 2, n + 3, n + 4, n + 5, t, n + 6);
  EXPECT_EQ(memory.Position(), 6u);
}

TEST_F(GifTest, FailuresHaveTheirCodesAndOneBox) {
  dibload::testing::RecordMessageBoxes(true);
  EXPECT_EQ(readers::GifLoadCode(0), DIBLOAD_E_DECODER);
  EXPECT_EQ(readers::GifLoadCode(5), DIBLOAD_E_DECODER);
  EXPECT_EQ(readers::GifLoadCode(-7), -7);
  struct Case {
    const char* name;
    Bytes bytes;
    short code;
  };
  const Case cases[] = {
      {"not a GIF", Bytes{'B', 'M', 1, 2, 3, 4, 5, 6}, DIBLOAD_E_GIF_NOT_GIF},
      {"no image", Header(0x80).Table(2).Add({0x3B}).bytes, DIBLOAD_E_GIF_NO_IMAGE},
      {"code size 12", Header(0x80).Table(2).Add({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 12, 1, 0, 0, 0x3B}).bytes, DIBLOAD_E_GIF_CODE_SIZE},
      {"code size 0", Header(0x80).Table(2).Add({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 1, 0, 0, 0x3B}).bytes, DIBLOAD_E_GIF_CODE_SIZE},
      {"code size 143", Header(0x80).Table(2).Add({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 143, 1, 0, 0, 0x3B}).bytes, DIBLOAD_E_GIF_CODE_SIZE},
      {"cut before its code size", Header(0x80).Table(2).Add({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0}).bytes, DIBLOAD_E_GIF_CORRUPT},
      {"too large", Header(0x80).Table(2).Add({0x2C, 0, 0, 0, 0, 0, 0x80, 1, 0, 0, 2, 1, 0, 0, 0x3B}).bytes, DIBLOAD_E_GIF_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    EXPECT_EQ(LoadGifMemory(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), 24, 0, &bitmap, &palette, nullptr, 1), c.code);
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, resources::FindMessage(static_cast<std::uint16_t>(c.code)));
  }
  EXPECT_EQ(Load("/no/such.gif", false).code, DIBLOAD_E_CANNOT_OPEN);
}

TEST_F(GifTest, ProgressAStopAndTheLastCall) {
  const auto path = DataDir() / "corpus" / "gif" / "gen_gct256_bird.gif";
  ProgressRecorder::Reset({1});
  EXPECT_EQ(Load(path, false, 8, ProgressRecorder::Callback).code, DIBLOAD_OK);
  auto calls = ProgressRecorder::Calls();
  EXPECT_GE(calls.size(), 20u);
  EXPECT_LE(calls.size(), 30u);
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 100), 2) << "the decoder's last and the entry point's";
  ProgressRecorder::Reset({1});
  Load(path, false, 4, ProgressRecorder::Callback);
  calls = ProgressRecorder::Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 33), 1) << "the first third, then the reduction";
  EXPECT_EQ(calls.back(), 100);
  // Stopped at the first call: the rows decoded so far, no last call.
  ProgressRecorder::Reset({0});
  const Loaded stopped = Load(path, true, 8, ProgressRecorder::Callback);
  EXPECT_EQ(stopped.code, DIBLOAD_OK);
  EXPECT_EQ(ProgressRecorder::Calls().size(), 1u);
}

TEST_F(GifTest, EveryAllocationFailedInTurnGivesACodeAndLeaksNothing) {
  const Bytes file = ReadFileBytes(DataDir() / "corpus" / "gif" / "gen_interlaced_im_bird.gif");
  const auto codes = CodesUnderEachAllocationFailure([&](HBITMAP* bitmap, HPALETTE* palette) {
    return LoadGifMemory(file.data(), static_cast<DWORD>(file.size()), 4, 0, bitmap, palette, nullptr, 0);
  });
  for (short code : {DIBLOAD_E_MEMORY_INPUT, DIBLOAD_E_NO_WORK_MEMORY, DIBLOAD_E_NO_IMAGE_MEMORY, DIBLOAD_OK}) {
    EXPECT_TRUE(codes.count(code)) << code;
  }
}

// Image data of literal codes only, at the code size given, in sub-blocks:
// the table fills as any decoder builds it (the code size grows when the
// next entry would not fit, after the first code too), and no string of it
// is used. giflib reads what this writes for code sizes up to 8.
Bytes LiteralLzw(const std::vector<unsigned>& indices, unsigned codeSize) {
  const unsigned clear = 1u << codeSize;
  unsigned width = codeSize + 1, next = clear + 2;
  Bytes packed;
  std::uint32_t bits = 0;
  unsigned count = 0;
  const auto put = [&](unsigned code) {
    bits |= code << count;
    count += width;
    for (; count >= 8; count -= 8, bits >>= 8) packed.push_back(std::uint8_t(bits));
  };
  put(clear);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    put(indices[i]);
    if (i > 0 && next < 4096) ++next;
    if (next >= (1u << width) && width < 12) ++width;
  }
  put(clear + 1);
  if (count > 0) packed.push_back(std::uint8_t(bits));
  Bytes data{std::uint8_t(codeSize)};
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, packed.size() - at);
    data.push_back(std::uint8_t(n));
    data.insert(data.end(), packed.begin() + std::ptrdiff_t(at), packed.begin() + std::ptrdiff_t(at + n));
  }
  data.push_back(0);
  return data;
}

// The colour of table entry i in the GIFs made here.
std::uint32_t EntryColour(unsigned i) { return (i & 0xFF) << 16 | (255 - (i & 0xFF)) << 8 | ((i * 7) & 0xFF); }

struct GifPicture {
  int screenWidth = 0, screenHeight = 0;
  int left = 0, top = 0, width = 1, height = 1;
  unsigned tableEntries = 256;  // a global table
  unsigned codeSize = 8;
  std::vector<unsigned> indices;
};

Bytes MakeGif(const GifPicture& p) {
  GifBytes g;
  unsigned sizeField = 0;
  while ((2u << sizeField) < p.tableEntries) ++sizeField;
  g.Add({'G', 'I', 'F', '8', '9', 'a', p.screenWidth & 0xFF, p.screenWidth >> 8, p.screenHeight & 0xFF,
         p.screenHeight >> 8, int(0x80 | sizeField), 0, 0});
  for (unsigned i = 0; i < (2u << sizeField); ++i) {
    const std::uint32_t c = EntryColour(i);
    g.Add({int(c >> 16), int(c >> 8 & 0xFF), int(c & 0xFF)});
  }
  g.Add({0x2C, p.left & 0xFF, p.left >> 8, p.top & 0xFF, p.top >> 8, p.width & 0xFF, p.width >> 8, p.height & 0xFF,
         p.height >> 8, 0});
  const Bytes data = LiteralLzw(p.indices, p.codeSize);
  g.bytes.insert(g.bytes.end(), data.begin(), data.end());
  return g.Add({0x3B}).bytes;
}

std::filesystem::path TempFile(const char* name) { return std::filesystem::temp_directory_path() / name; }

TEST_F(GifTest, LzwCodeSizesOneToElevenDecode) {
  for (unsigned codeSize = 1; codeSize <= 11; ++codeSize) {
    SCOPED_TRACE("code size " + std::to_string(codeSize));
    GifPicture p;
    p.screenWidth = p.width = 37;
    p.screenHeight = p.height = 23;
    p.codeSize = codeSize;
    p.tableEntries = std::min(1u << codeSize, 256u);
    // Past 8 bits some literal codes are beyond any table: index 0.
    const unsigned values = codeSize <= 8 ? 1u << codeSize : 300;
    Rgb expected{p.width, p.height, {}};
    for (int y = 0; y < p.height; ++y) {
      for (int x = 0; x < p.width; ++x) {
        const unsigned index = unsigned(x * 3 + y * 5) % values;
        p.indices.push_back(index);
        expected.pixels.push_back(EntryColour(index < 256 ? index : 0));
      }
    }
    const Bytes gif = MakeGif(p);
    const auto path = TempFile("dibload_code_size.gif");
    WriteFileBytes(path, gif);
    if (codeSize <= 8) {
      const GiflibPicture giflib = DecodeWithGiflib(path);
      ASSERT_TRUE(giflib.ok);
      EXPECT_EQ(giflib.canvas, expected) << "giflib";
    }
    for (bool fromMemory : {false, true}) {
      const Loaded loaded = Load(path, fromMemory);
      ASSERT_EQ(loaded.code, DIBLOAD_OK) << (fromMemory ? "memory" : "file");
      EXPECT_EQ(loaded.image, expected) << (fromMemory ? "memory" : "file");
    }
    std::filesystem::remove(path);
  }
  // Made by another encoder, with strings, a full table and its clear codes:
  // code size 1 against giflib; 11 against the same pixels at 8.
  const auto regressions = std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions";
  const GiflibPicture one = DecodeWithGiflib(regressions / "gif_lzw_code_size_1.gif");
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(Load(regressions / "gif_lzw_code_size_1.gif", false).image, one.canvas);
  const GiflibPicture eight = DecodeWithGiflib(regressions / "gif_lzw_code_size_11_as_8.gif");
  ASSERT_TRUE(eight.ok);
  for (bool fromMemory : {false, true}) {
    const Loaded eleven = Load(regressions / "gif_lzw_code_size_11.gif", fromMemory);
    ASSERT_EQ(eleven.code, DIBLOAD_OK);
    EXPECT_EQ(eleven.image, eight.canvas);
  }
}

TEST_F(GifTest, AScreenBeyondSixteenMiPixelsWithASmallImageLoadsAsGiflibDecodesIt) {
  // A 5,000 x 4,000 screen, a 100 x 100 image at 2,000, 1,500 in 1.5 KB.
  const auto path = std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions" /
                    "gif_small_image_on_a_large_screen.gif";
  const Bytes gif = ReadFileBytes(path);
  const GiflibPicture giflib = DecodeWithGiflib(path);
  ASSERT_TRUE(giflib.ok);
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  EXPECT_EQ(LoadGifFile(path.string().c_str(), 24, 0, &bitmap, &palette, nullptr, 0), DIBLOAD_OK);
  DeleteObject(bitmap);
  DeleteObject(palette);
  // The decoder's block itself, read without a 20 Mi-pixel bitmap: the image
  // at its offset as giflib decodes it, the rest of the screen the fill.
  TMemAccess memory(gif.data(), static_cast<DWORD>(gif.size()));
  TGif decoder(nullptr, &memory, 24, nullptr, 0);
  HGLOBAL handle = decoder.Decode();
  ASSERT_NE(handle, nullptr) << decoder.ErrorCode();
  const Bytes block = BytesOf(handle);
  GlobalFree(handle);
  const DibView v = ViewOf(block);
  EXPECT_EQ(v.header.biWidth, 5000);
  EXPECT_EQ(v.header.biHeight, 4000);
  EXPECT_EQ(v.header.biBitCount, 1);
  Rgb image{100, 100, {}};
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 0; x < 100; ++x) image.pixels.push_back(PixelColor(block, 2000 + x, 4000 - 1 - (1500 + y)));
  }
  EXPECT_EQ(image, giflib.image);
  const std::uint32_t fill = giflib.canvas.pixels[0];
  for (auto [x, y] : {std::pair{0u, 0u}, std::pair{4999u, 3999u}, std::pair{1999u, 2000u}, std::pair{2100u, 2000u}}) {
    EXPECT_EQ(PixelColor(block, x, y), fill) << x << "," << y;
  }
}

TEST_F(GifTest, AHugeImageInAFewBytesIsRefusedBeforeAnythingOfItsSizeIsReserved) {
  // 23,170 x 23,170 interlaced in 41 bytes: within the bound of every
  // picture, far beyond what 8 bytes of data can make.
  const auto path = std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions" /
                    "gif_huge_interlaced_in_few_bytes.gif";
  const Bytes bytes = ReadFileBytes(path);
  for (bool fromMemory : {false, true}) {
    SCOPED_TRACE(fromMemory ? "memory" : "file");
    const ReservedOutcome outcome = ReserveInChild([&] { return Load(path, fromMemory).code; });
    ASSERT_TRUE(outcome.reported);
    EXPECT_EQ(outcome.code, DIBLOAD_E_GIF_TOO_LARGE);
    EXPECT_LT(outcome.reservedKb, 64 * 1024) << "KiB of address space reserved by the load";
  }
}

// Feeds `head` and then sub-blocks of 255 bytes of `pattern` (repeated)
// without end through a named pipe to LoadGifFile; returns the load's code
// and how many bytes the pipe took before the load closed it (at most
// `cap`, after which the writer closes, so that a load that would read
// without end still returns).
std::pair<short, std::uint64_t> LoadEndlessFifo(const Bytes& head, const Bytes& pattern, std::uint64_t cap) {
  const auto fifo = TempFile(("dibload_endless_" + std::to_string(getpid())).c_str());
  std::filesystem::remove(fifo);
  if (mkfifo(fifo.string().c_str(), 0600) != 0) return {0, 0};
  const auto previous = signal(SIGPIPE, SIG_IGN);
  Bytes blocks;
  while (blocks.size() < 65536) {
    blocks.push_back(255);
    for (std::size_t i = 0; i < 255; ++i) blocks.push_back(pattern[i % pattern.size()]);
  }
  std::atomic<std::uint64_t> sent{0};
  std::thread writer([&] {
    const int out = open(fifo.string().c_str(), O_WRONLY);
    if (out < 0) return;
    for (const Bytes* part = &head; sent < cap; part = &blocks) {
      std::size_t at = 0;
      while (at < part->size()) {
        const ssize_t n = write(out, part->data() + at, part->size() - at);
        if (n <= 0) {
          close(out);
          return;  // the load closed the pipe
        }
        at += std::size_t(n);
        sent += std::uint64_t(n);
      }
    }
    close(out);
  });
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  const short code = LoadGifFile(fifo.string().c_str(), 24, 0, &bitmap, &palette, nullptr, 0);
  writer.join();
  signal(SIGPIPE, previous);
  DeleteObject(bitmap);
  DeleteObject(palette);
  std::filesystem::remove(fifo);
  return {code, sent.load()};
}

TEST_F(GifTest, ImageDataThatNeverEndsIsReadOnlyAsFarAsTheImageCanUse) {
  constexpr std::uint64_t kCap = std::uint64_t{256} << 20;
  constexpr std::uint64_t kLittle = std::uint64_t{1} << 20;
  // A 1 x 1 image: a clear code and its pixel, then data without end.
  const Bytes head = ReadFileBytes(std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions" /
                                   "gif_1x1_data_without_end.gif");
  const auto [code, sent] = LoadEndlessFifo(head, {0xFF}, kCap);
  EXPECT_EQ(code, DIBLOAD_OK);
  EXPECT_LT(sent, kLittle) << "bytes the pipe took before the load was done with it";
  // Clear codes without end (3 bits each: 0x24 0x49 0x92 holds eight) for a
  // 50 x 40 image: read no further than what 2,000 pixels can use, and no
  // picture.
  GifBytes clears = Header(0x80).Table(2).Add({0x2C, 0, 0, 0, 0, 50, 0, 40, 0, 0, 2});
  const auto [clearsCode, clearsSent] = LoadEndlessFifo(clears.bytes, {0x24, 0x49, 0x92}, kCap);
  EXPECT_EQ(clearsCode, DIBLOAD_E_GIF_CORRUPT);
  EXPECT_LT(clearsSent, kLittle);
}

TEST_F(GifTest, NoMemoryWhileReadingTheDataIsNoEndOfTheDataFromAFileOrFromMemory) {
  // Data of more than 64 KiB, so that the file road's buffer grows.
  GifPicture p;
  p.screenWidth = p.width = 300;
  p.screenHeight = p.height = 200;
  std::mt19937 random(5);
  for (int i = 0; i < 300 * 200; ++i) p.indices.push_back(random() % 256);
  const Bytes gif = MakeGif(p);
  ASSERT_GT(gif.size(), 65536u);
  const auto path = TempFile("dibload_allocations.gif");
  WriteFileBytes(path, gif);
  const Loaded whole = Load(path, false);
  ASSERT_EQ(whole.code, DIBLOAD_OK);
  dibload::testing::RecordMessageBoxes(true);
  for (bool fromMemory : {false, true}) {
    SCOPED_TRACE(fromMemory ? "memory" : "file");
    std::set<short> codes;
    for (long nth = 1;; ++nth) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      FailAllocation(nth);
      const Loaded loaded = Load(path, fromMemory, 24, nullptr, 1);
      const bool failed = dibload::testing::AllocationsCounted() >= nth;
      FailAllocation(0);
      const auto boxes = Boxes();
      if (!failed) break;
      codes.insert(loaded.code);
      if (loaded.code == DIBLOAD_OK) {
        EXPECT_EQ(loaded.image, whole.image) << "a load that succeeds has the whole picture";
        EXPECT_TRUE(boxes.empty());
      } else {
        EXPECT_NE(loaded.code, DIBLOAD_E_GIF_CORRUPT) << "no memory is not damaged data";
        EXPECT_EQ(boxes.size(), 1u);
      }
    }
    EXPECT_TRUE(codes.count(DIBLOAD_E_NO_WORK_MEMORY));
    EXPECT_TRUE(codes.count(DIBLOAD_E_NO_IMAGE_MEMORY));
  }
  std::filesystem::remove(path);
}

TEST_F(GifTest, EveryHeightMakesAbout25ProgressCallsEachWithItsOwnPercentage) {
  for (int height = 1; height <= 120; ++height) {
    for (short targetBits : {short{8}, short{4}}) {  // the whole scale, the first third
      SCOPED_TRACE("height " + std::to_string(height) + ", target " + std::to_string(targetBits));
      GifPicture p;
      p.screenWidth = p.width = 3;
      p.screenHeight = p.height = height;
      p.indices.assign(std::size_t(3 * height), 0);
      for (std::size_t i = 0; i < p.indices.size(); ++i) p.indices[i] = unsigned(i * 37 % 256);
      const Bytes gif = MakeGif(p);
      TMemAccess memory(gif.data(), static_cast<DWORD>(gif.size()));
      ProgressRecorder::Reset();
      TGif decoder(nullptr, &memory, targetBits, ProgressRecorder::Callback, 0);
      HGLOBAL handle = decoder.Decode();
      ASSERT_NE(handle, nullptr);
      GlobalFree(handle);
      const auto calls = ProgressRecorder::Calls();
      const bool whole = targetBits == 8;
      // 25 (one a row below that) on the whole scale; on a third, whose 34
      // percentages cannot all be had, at least two thirds of that.
      const std::size_t most = std::min<std::size_t>(std::size_t(height), 25);
      EXPECT_LE(calls.size(), most);
      EXPECT_GE(calls.size(), whole ? most : most * 2 / 3);
      EXPECT_TRUE(std::adjacent_find(calls.begin(), calls.end(), [](int a, int b) { return b <= a; }) == calls.end())
          << "every percentage its own, rising";
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), whole ? 100 : 33);
    }
  }
}

}  // namespace
}  // namespace dibload::test
