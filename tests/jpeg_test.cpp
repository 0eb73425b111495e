// JPEG loading: the corpus against its reference decodes (another program
// on the same library), the block the reader makes, its progress on both
// scales, the three ends of the row loop, scaling, and bad input.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <fstream>
#include <set>
#include <sstream>

#include "readers/jpeg_reader.h"
#include "tests/support/dib_reference.h"
#include "tests/support/jpeg_support.h"
#include "tests/support/progress_recorder.h"

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;


struct Loaded {
  short code = 0;
  Rgb image;
  bool palette = false;
};

Loaded Load(const Bytes& bytes, const std::filesystem::path& path, bool fromMemory, short targetBits = 24,
            ProgressCallback progress = nullptr, short scale = 1) {
  HBITMAP bitmap = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});
  HPALETTE palette = nullptr;
  Loaded loaded;
  loaded.code = fromMemory ? LoadJpegMemory(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()),
                                            targetBits, scale, 0, &bitmap, &palette, progress, 0)
                           : LoadJpegFile(path.string().c_str(), targetBits, 0, &bitmap, &palette, progress, 0);
  if (loaded.code == DIBLOAD_OK) {
    loaded.image = ReadBack24(bitmap);
    loaded.palette = palette != nullptr;
    DeleteObject(bitmap);
    DeleteObject(palette);
  } else {
    EXPECT_EQ(bitmap, reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1})) << "nothing written after a failure";
    EXPECT_EQ(palette, nullptr);
  }
  return loaded;
}

int LargestDifference(const Rgb& a, const Rgb& b) {
  if (a.width != b.width || a.height != b.height) return 256;
  int largest = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      largest = std::max(largest, std::abs(int(a.pixels[i] >> shift & 0xFF) - int(b.pixels[i] >> shift & 0xFF)));
    }
  }
  return largest;
}

class JpegTest : public LeakCheckedTest {};

TEST_F(JpegTest, EveryValidCorpusJpegMatchesItsReferenceWithinOne) {
  int checked = 0;
  for (const auto& entry : Corpus("jpeg")) {
    if (entry.valid != "yes") continue;
    SCOPED_TRACE(entry.file);
    const auto path = DataDir() / "corpus" / entry.file;
    const Bytes bytes = ReadFileBytes(path);
    const Rgb reference = ReadPngRgb(DataDir() / "corpus" / entry.reference);
    ASSERT_GT(reference.width, 0);
    const bool grey = entry.notes.find("1 component") != std::string::npos;
    for (short bits : grey ? std::vector<short>{24, 8} : std::vector<short>{24}) {
      for (bool fromMemory : {false, true}) {
        const Loaded loaded = Load(bytes, path, fromMemory, bits);
        ASSERT_EQ(loaded.code, DIBLOAD_OK);
        EXPECT_LE(LargestDifference(loaded.image, reference), 1) << bits << (fromMemory ? " memory" : " file");
        EXPECT_EQ(loaded.palette, grey) << "a grey image comes with its ramp";
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 55);
}

TEST_F(JpegTest, BrokenAndPartialFilesGiveACodeOrAPartialImage) {
  for (const auto& entry : Corpus("jpeg")) {
    if (entry.valid == "yes") continue;
    SCOPED_TRACE(entry.file);
    const auto path = DataDir() / "corpus" / entry.file;
    const Loaded fromFile = Load({}, path, false);
    const Loaded fromMemory = Load(ReadFileBytes(path), path, true);
    EXPECT_EQ(fromFile.code, fromMemory.code);
    EXPECT_EQ(fromFile.image, fromMemory.image);
    if (entry.valid == "no") EXPECT_NE(fromFile.code, DIBLOAD_OK);
    std::cout << "  " << entry.file << ": "
              << (fromFile.code == DIBLOAD_OK ? "loads" : "code " + std::to_string(fromFile.code)) << "\n";
  }
}

struct Read {
  short code = 0;
  short isColor = 1;
  short continueFlag = 1;
  Bytes block;  // empty: none came back
};

Read ReadJpeg(const Bytes& file, short targetBits = 24, ProgressCallback progress = nullptr, short scale = 1) {
  Read r;
  void* block = nullptr;
  static const std::uint8_t kNothing = 0;
  r.code = readers::ReadJpegImage(nullptr, file.empty() ? &kNothing : file.data(), static_cast<DWORD>(file.size()),
                                  &r.isColor, scale, 0, targetBits, &block, &r.continueFlag, progress);
  if (block != nullptr) {
    HGLOBAL handle = GlobalHandle(block);
    EXPECT_EQ(dibload::testing::LockCount(handle), 1u);
    r.block = Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + GlobalSize(handle));
    GlobalUnlock(handle);
    GlobalFree(handle);
  }
  return r;
}

TEST_F(JpegTest, ColourAndGreyBlocksWithTheirStridesPaddingAndRowOrder) {
  // The top row white, the rest black: it must be the last row in storage.
  const auto topWhite = [](int, int y) { return y == 0 ? 0xFFFFFFu : 0u; };
  struct Case {
    int width;
    bool grey;
    std::size_t stride;
  };
  for (const Case& c : {Case{4, false, 12}, Case{5, false, 16}, Case{5, true, 8}, Case{4, true, 4}}) {
    SCOPED_TRACE(std::to_string(c.width) + (c.grey ? " grey" : " colour"));
    const Read r = ReadJpeg(MakeJpeg({.width = c.width, .height = 16, .grey = c.grey, .colour = topWhite}));
    ASSERT_EQ(r.code, DIBLOAD_OK);
    EXPECT_EQ(r.isColor, c.grey ? 0 : 1);
    const DibView v = ViewOf(r.block);
    EXPECT_EQ(v.header.biBitCount, c.grey ? 8 : 24);
    EXPECT_EQ(v.stride, c.stride);
    EXPECT_EQ(v.header.biSizeImage, c.stride * 16);
    EXPECT_EQ(v.header.biClrUsed, c.grey ? 256u : 0u);
    EXPECT_EQ(v.header.biClrImportant, 0u);
    EXPECT_EQ(r.block.size(), 40 + (c.grey ? 1024 : 0) + c.stride * 16);
    for (std::uint32_t i = 0; c.grey && i < 256; ++i) {
      EXPECT_EQ(Bytes(r.block.begin() + 40 + 4 * i, r.block.begin() + 44 + 4 * i),
                (Bytes{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0}));
    }
    const std::size_t rowBytes = std::size_t(c.width) * (c.grey ? 1 : 3);
    for (std::uint32_t y = 0; y < 16; ++y) {
      const auto row = r.block.begin() + std::ptrdiff_t(v.pixelOffset + y * c.stride);
      EXPECT_EQ(Bytes(row + std::ptrdiff_t(rowBytes), row + std::ptrdiff_t(c.stride)), Bytes(c.stride - rowBytes, 0))
          << "padding of row " << y;
      EXPECT_GT(row[0], y == 15 ? 200 : -1) << "the top row is stored last";
      if (y < 14) EXPECT_LT(row[0], 30) << y;
    }
  }
}

TEST_F(JpegTest, ProgressFollowsTheRemainingRowsOnBothScales) {
  std::vector<int> whole100, third100 = {1, 5, 9, 13, 17, 21, 25, 29}, whole10, third10 = {0, 3, 6, 10, 13, 16, 20, 23, 26, 30};
  for (int p = 0; p <= 96; p += 4) whole100.push_back(p);
  for (int p = 0; p <= 90; p += 10) whole10.push_back(p);
  struct Case {
    int height;
    short targetBits;
    std::vector<int> expected;
  };
  for (const Case& c : {Case{100, 24, whole100}, Case{100, 8, third100}, Case{10, 1, whole10}, Case{10, 4, third10}}) {
    SCOPED_TRACE(std::to_string(c.height) + " rows at " + std::to_string(c.targetBits));
    ProgressRecorder::Reset();
    const Read r = ReadJpeg(MakeJpeg({.width = 8, .height = c.height}), c.targetBits, ProgressRecorder::Callback);
    ASSERT_EQ(r.code, DIBLOAD_OK);
    EXPECT_EQ(ProgressRecorder::Calls(), c.expected);
  }
}

TEST_F(JpegTest, ScaleTwoHalvesBothSidesAndTheFileLoadAlwaysDecodesWhole) {
  const Bytes file = MakeJpeg({.width = 64, .height = 48});
  const Loaded half = Load(file, {}, true, 24, nullptr, 2);
  EXPECT_EQ(half.image.width, 32);
  EXPECT_EQ(half.image.height, 24);
  for (short scale : {short{0}, short{-3}}) EXPECT_EQ(Load(file, {}, true, 24, nullptr, scale).image.width, 64);
}

TEST_F(JpegTest, TheThreeEndsOfTheRowLoop) {
  // Noise, so that the entropy-coded rows are most of the file.
  const auto noise = [](int x, int y) { return std::uint32_t(x * 2654435761u ^ y * 40503u) & 0xFFFFFF; };
  const Bytes file = MakeJpeg({.width = 64, .height = 100, .colour = noise});
  // Stopped at the first call: no row read, all zero, result 1, flag 0.
  ProgressRecorder::Reset({0});
  const Read stopped = ReadJpeg(file, 24, ProgressRecorder::Callback);
  EXPECT_EQ(stopped.code, DIBLOAD_OK);
  EXPECT_EQ(stopped.continueFlag, 0);
  const DibView v = ViewOf(stopped.block);
  EXPECT_EQ(Bytes(stopped.block.begin() + std::ptrdiff_t(v.pixelOffset), stopped.block.end()),
            Bytes(stopped.block.size() - v.pixelOffset, 0));
  // Cut after about 40 % of its rows: the top rows, the library's code for a
  // premature end, flag 0; the load still delivers them and returns 1.
  const Read whole = ReadJpeg(file);
  Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(file.size() * 2 / 5));
  const Read partial = ReadJpeg(cut);
  EXPECT_EQ(partial.code, JERR_INPUT_EOF);
  EXPECT_EQ(partial.continueFlag, 0);
  ASSERT_FALSE(partial.block.empty());
  const DibView pv = ViewOf(partial.block);
  const auto storedRow = [&](const Bytes& block, std::uint32_t y) {
    const auto at = block.begin() + std::ptrdiff_t(pv.pixelOffset + y * pv.stride);
    return Bytes(at, at + std::ptrdiff_t(pv.stride));
  };
  EXPECT_EQ(storedRow(partial.block, 99), storedRow(whole.block, 99)) << "the top row";
  EXPECT_EQ(storedRow(partial.block, 0), Bytes(pv.stride, 0)) << "black below";
  const Loaded delivered = Load(cut, {}, true, 4);
  EXPECT_EQ(delivered.code, DIBLOAD_OK);
  EXPECT_FALSE(delivered.palette) << "no conversion after a failed read: still 24 bits";
  // A progress that answers 2: every row, no final 100 and no conversion.
  ProgressRecorder::Reset({2});
  const Loaded two = Load(file, {}, true, 4, ProgressRecorder::Callback);
  EXPECT_EQ(two.code, DIBLOAD_OK);
  EXPECT_FALSE(two.palette);
  EXPECT_EQ(std::count(ProgressRecorder::Calls().begin(), ProgressRecorder::Calls().end(), 100), 0);
  // Answering 1: converted to 16 colours, one final 100.
  ProgressRecorder::Reset({1});
  const Loaded one = Load(file, {}, true, 4, ProgressRecorder::Callback);
  EXPECT_TRUE(one.palette);
  EXPECT_EQ(ProgressRecorder::Calls().back(), 100);
}

TEST_F(JpegTest, NoJpegAtAllGivesTheLibrarysCodeWithNothingWritten) {
  dibload::testing::RecordMessageBoxes(true);
  for (const Bytes& bytes : {Bytes{}, Bytes{'B', 'M', 0, 0, 0, 0}, Bytes(100, 0xFF)}) {
    const Loaded loaded = Load(bytes, {}, true);
    EXPECT_GE(loaded.code, 0) << "a library code";
    EXPECT_NE(loaded.code, DIBLOAD_OK);
  }
  EXPECT_TRUE(Boxes().empty()) << "library codes are not shown with showErrors 0";
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  const Bytes text = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_NE(LoadJpegMemory(text.data(), 5, 24, 1, 0, &bitmap, &palette, nullptr, 1), DIBLOAD_OK);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u) << "with showErrors 1 the library's own message";
  EXPECT_FALSE(boxes[0].text.empty());
  EXPECT_EQ(LoadJpegFile("/no/such.jpg", 24, 0, &bitmap, &palette, nullptr, 0), DIBLOAD_E_CANNOT_OPEN);
}

TEST_F(JpegTest, EveryAllocationFailedInTurnGivesItsCodeAndLeaksNothing) {
  const Bytes file = MakeJpeg({.width = 40, .height = 30, .colour = [](int x, int y) { return std::uint32_t(x * 5 + y * 0x500); }});
  const auto codes = CodesUnderEachAllocationFailure([&](HBITMAP* bitmap, HPALETTE* palette) {
    return LoadJpegMemory(file.data(), static_cast<DWORD>(file.size()), 8, 1, 0, bitmap, palette, nullptr, 0);
  });
  for (short code : {DIBLOAD_E_MEMORY_INPUT, DIBLOAD_E_NO_IMAGE_MEMORY, DIBLOAD_OK}) EXPECT_TRUE(codes.count(code)) << code;
}

TEST_F(JpegTest, AStreamCorruptDeepInsideARowLeaksNothing) {
  Bytes file = MakeJpeg({.width = 256, .height = 256, .progressive = false,
                         .colour = [](int x, int y) { return std::uint32_t(x * 0x010203 + y * 0x030201); }});
  // Garbage in the middle of the entropy-coded data: a marker where none may be.
  for (std::size_t i = file.size() / 2; i < file.size() / 2 + 64; i += 2) {
    file[i] = 0xFF;
    file[i + 1] = 0xD9 - 8;  // an unexpected RSTn
  }
  const Read r = ReadJpeg(file);
  if (r.code != DIBLOAD_OK) EXPECT_EQ(r.continueFlag, 0);
  const Loaded loaded = Load(file, {}, true);
  EXPECT_EQ(loaded.code, DIBLOAD_OK);
}

}  // namespace
}  // namespace dibload::test
