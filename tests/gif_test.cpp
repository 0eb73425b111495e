// GIF loading with the library's own decoder: the corpus against giflib's
// decode of the same bytes and against the corpus reference, the scans'
// cases through both scans, and the load's codes, progress and failures.
#include <gif_lib.h>

#include <fstream>
#include <set>
#include <sstream>

#include "readers/gif_reader.h"
#include "resources/message_table.h"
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
      {"a broken code size", Header(0x80).Table(2).Add({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0, 12, 1, 0, 0, 0x3B}).bytes, DIBLOAD_E_GIF_CORRUPT},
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

}  // namespace
}  // namespace dibload::test
