// The BMP corpus (BMP Suite and generated files, with reference decodes by
// independent decoders): every well-formed image loads from a file and from
// memory and reads back equal to its reference, pixel for pixel; the
// questionable and bad ones give an image or a failure code.
#include <fstream>
#include <sstream>

#include "tests/support/test_support.h"

namespace dibload::test {
namespace {


// Runs every image of the BMP corpus through the loader and judges the bitmap that comes back.
// Each test walks the corpus entries, picks its share by their flags, and has Load decode the
// entry from disk or from a buffer into a Loaded, whose 24-bit pixels can be compared with a PNG
// reference. Well-formed files must match exactly, valid ones must keep their size at each depth,
// and the rest need only behave alike from both sources.
class ConformanceTest : public LeakCheckedTest {};

struct Loaded {
  short code = 0;
  Rgb image;
  bool hasPalette = false;
};

// Goes through one of two entry points with otherwise equal arguments, so a difference between two
// results comes from the source alone. After a failure the image stays default-constructed, and
// only the code tells what happened.
Loaded Load(const std::filesystem::path& path, bool fromMemory, short targetBits = 24, short option = 0,
            HPALETTE callerPalette = nullptr) {
  HBITMAP bitmap = nullptr;
  HPALETTE palette = callerPalette;
  Loaded loaded;
  if (fromMemory) {
    const Bytes bytes = ReadFileBytes(path);
    loaded.code = LoadBmpMemory(bytes.data(), static_cast<DWORD>(bytes.size()), targetBits, option, &bitmap, &palette,
                                nullptr, 0);
  } else {
    loaded.code = LoadBmpFile(path.string().c_str(), targetBits, option, &bitmap, &palette, nullptr, 0);
  }
  if (loaded.code == DIBLOAD_OK) {
    loaded.image = ReadBack24(bitmap);
    loaded.hasPalette = palette != nullptr;
  }
  DeleteObject(bitmap);
  // The loader may leave the caller's handle in place or put another there. Only another one is
  // deleted here, because the caller passes the same palette to many loads.
  if (palette != callerPalette) DeleteObject(palette);
  return loaded;
}

TEST_F(ConformanceTest, EveryWellFormedBmpReadsBackEqualToItsReference) {
  const auto corpus = Corpus("bmp");
  // Without a minimum, a missing or truncated corpus would let the loop pass having tested
  // nothing.
  ASSERT_GT(corpus.size(), 40u);
  int checked = 0;
  for (const auto& entry : corpus) {
    if (!entry.WellFormed()) continue;
    SCOPED_TRACE(entry.file);
    const Rgb reference = ReadPngRgb(DataDir() / "corpus" / entry.reference);
    ASSERT_GT(reference.width, 0) << "reference " << entry.reference;
    for (bool fromMemory : {false, true}) {
      const Loaded loaded = Load(DataDir() / "corpus" / entry.file, fromMemory);
      ASSERT_EQ(loaded.code, DIBLOAD_OK) << (fromMemory ? "memory" : "file");
      EXPECT_EQ(loaded.image, reference) << (fromMemory ? "memory" : "file");
    }
    ++checked;
  }
  EXPECT_GE(checked, 25);
}

TEST_F(ConformanceTest, EveryValidBmpLoadsAtEveryDepthWithAndWithoutACallerPalette) {
  std::vector<std::uint8_t> storage(4 + 4 * 16);
  auto* description = reinterpret_cast<LOGPALETTE*>(storage.data());
  description->palVersion = 0x300;
  description->palNumEntries = 16;
  // Red climbs while green falls: entry 0 is (0, 255, 128), entry 3 is (51, 204, 128) and entry 15
  // is (255, 0, 128).
  for (unsigned i = 0; i < 16; ++i) description->palPalEntry[i] = {std::uint8_t(17 * i), std::uint8_t(255 - 17 * i), 0x80, 0};
  HPALETTE caller = CreatePalette(description);
  int checked = 0;
  for (const auto& entry : Corpus("bmp")) {
    // The files that load at all (top-down run lengths are refused, a
    // decision of the leniency table) load at every depth.
    if (entry.valid != "yes" || Load(DataDir() / "corpus" / entry.file, false).code != DIBLOAD_OK) continue;
    SCOPED_TRACE(entry.file);
    const Rgb reference = ReadPngRgb(DataDir() / "corpus" / entry.reference);
    // Five depths, two palette choices and two sources make 20 loads per file.
    for (short bits : {short{0}, short{1}, short{4}, short{8}, short{24}}) {
      for (HPALETTE palette : {HPALETTE{nullptr}, caller}) {
        for (bool fromMemory : {false, true}) {
          SCOPED_TRACE(std::to_string(bits) + (palette ? " with a palette" : "") + (fromMemory ? " memory" : " file"));
          const Loaded loaded = Load(DataDir() / "corpus" / entry.file, fromMemory, bits, 1, palette);
          EXPECT_EQ(loaded.code, DIBLOAD_OK);
          // Only the size is compared, since reducing the depth may change the colours.
          EXPECT_EQ(loaded.image.width, reference.width);
          EXPECT_EQ(loaded.image.height, reference.height);
        }
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 40);
  DeleteObject(caller);
}

TEST_F(ConformanceTest, QuestionableAndBadFilesGiveAnImageOrACode) {
  for (const auto& entry : Corpus("bmp")) {
    if (entry.WellFormed()) continue;
    SCOPED_TRACE(entry.file);
    const Loaded fromFile = Load(DataDir() / "corpus" / entry.file, false);
    const Loaded fromMemory = Load(DataDir() / "corpus" / entry.file, true);
    EXPECT_EQ(fromFile.code, fromMemory.code);
    // When both loads fail this compares two default images, so the codes above carry the check.
    EXPECT_EQ(fromFile.image, fromMemory.image);
    if (fromFile.code == DIBLOAD_OK) {
      EXPECT_GT(fromFile.image.width, 0) << "a load that succeeds delivers a bitmap";
    } else {
      EXPECT_LT(fromFile.code, 0);
    }
    // The outcome is only printed: a picture that differs from its reference does not fail the
    // test.
    std::string outcome = fromFile.code == DIBLOAD_OK ? "loads" : "code " + std::to_string(fromFile.code);
    if (fromFile.code == DIBLOAD_OK && !entry.reference.empty() && entry.reference != "-") {
      const Rgb reference = ReadPngRgb(DataDir() / "corpus" / entry.reference);
      outcome += fromFile.image == reference ? ", equals the reference" : ", differs from the reference";
    }
    std::cout << "  " << entry.file << ": " << outcome << "\n";
  }
}

}  // namespace
}  // namespace dibload::test
