// JPEG loading: the corpus against its reference decodes (another program
// on the same library), the block the reader makes, its progress on both
// scales, the three ends of the row loop, scaling, bad input, the bound rule,
// cut and damaged files against libjpeg's own decode of the same bytes, CMYK,
// and memory failures.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "readers/jpeg_reader.h"
#include "readers/picture_bound.h"
#include "tests/support/address_space.h"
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
            ProgressCallback progress = nullptr, short scale = 1, short showErrors = 0) {
  HBITMAP bitmap = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});
  HPALETTE palette = nullptr;
  Loaded loaded;
  loaded.code = fromMemory ? LoadJpegMemory(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()),
                                            targetBits, scale, 0, &bitmap, &palette, progress, showErrors)
                           : LoadJpegFile(path.string().c_str(), targetBits, 0, &bitmap, &palette, progress, showErrors);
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
  for (short code : {DIBLOAD_E_MEMORY_INPUT, DIBLOAD_E_NO_WORK_MEMORY, DIBLOAD_E_NO_IMAGE_MEMORY, DIBLOAD_OK}) {
    EXPECT_TRUE(codes.count(code)) << code;
  }
  // From a file too, and each failure shown once, in the library's words
  // for the reader's own code (never the decoding library's message).
  const auto path = std::filesystem::path(::testing::TempDir()) / "allocation_failures.jpg";
  WriteFileBytes(path, file);
  dibload::testing::RecordMessageBoxes(true);
  const auto fileCodes = CodesUnderEachAllocationFailure([&](HBITMAP* bitmap, HPALETTE* palette) {
    const short code = LoadJpegFile(path.string().c_str(), 8, 0, bitmap, palette, nullptr, 1);
    const std::size_t boxes = Boxes().size();
    if (code == DIBLOAD_OK) EXPECT_LE(boxes, 1u) << "a failed conversion is shown, and the load goes on";
    else EXPECT_EQ(boxes, 1u) << code;
    return code;
  });
  EXPECT_TRUE(fileCodes.count(DIBLOAD_E_NO_WORK_MEMORY));
  std::filesystem::remove(path);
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

// The bound rule and the bombs of tests/regressions: each is refused, or
// fails, with its code before anything of its size exists.
TEST_F(JpegTest, APictureItsDataCannotMakeIsRefusedBeforeItsBlock) {
  struct Case {
    const char* file;
    short scale;
    short code;
  };
  const auto folder = std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions";
  for (const Case& c : {Case{"jpeg_baseline_huge_picture_in_few_bytes.jpg", 1, DIBLOAD_E_JPEG_TOO_LARGE},
                        Case{"jpeg_progressive_huge_picture_in_few_bytes.jpg", 1, DIBLOAD_E_JPEG_TOO_LARGE},
                        Case{"jpeg_progressive_beyond_the_limit_at_scale_8.jpg", 8, DIBLOAD_E_JPEG_TOO_LARGE},
                        Case{"jpeg_headers_without_scan_data.jpg", 1, JERR_INPUT_EOF}}) {
    SCOPED_TRACE(c.file);
    const auto path = folder / c.file;
    const Bytes bytes = ReadFileBytes(path);
    // A refused picture's block is never asked for: from the 3rd allocation
    // on (the memory access and the source's buffer come first) all fail.
    if (c.code == DIBLOAD_E_JPEG_TOO_LARGE) dibload::testing::FailAllocation(3, false);
    EXPECT_EQ(Load(bytes, path, true, 24, nullptr, c.scale).code, c.code);
    dibload::testing::FailAllocation(0);
    // Nor the decoder's arrays: what the whole load reserves, in a child.
    for (bool fromMemory : {true, false}) {
      if (!fromMemory && c.scale != 1) continue;
      const ReservedOutcome outcome =
          ReserveInChild([&] { return Load(bytes, path, fromMemory, 24, nullptr, c.scale).code; });
      ASSERT_TRUE(outcome.reported);
      EXPECT_EQ(outcome.code, c.code) << (fromMemory ? "memory" : "file");
      EXPECT_LT(outcome.reservedKb, 16 * 1024) << "KiB of address space reserved by the load";
    }
  }
  // The same header over data that can make it: not refused. A flat picture
  // with optimised tables, the most that real files make of a byte.
  const Bytes flat = MakeJpeg({.width = 2048, .height = 2048, .grey = true, .quality = 50});
  EXPECT_EQ(Load(flat, {}, true).code, DIBLOAD_OK);
}

// The data bound is far from every real file: the corpus's densest JPEG
// makes a small fraction of the pixels a byte that the bound allows.
TEST_F(JpegTest, EveryCorpusJpegIsFarWithinTheDataBound) {
  double most = 0;
  std::string densest;
  for (const auto& entry : Corpus("jpeg")) {
    const double ratio = PixelsPerByteAfterHeader(ReadFileBytes(DataDir() / "corpus" / entry.file));
    if (ratio > most) {
      most = ratio;
      densest = entry.file;
    }
  }
  std::cout << "  the densest corpus JPEG: " << densest << ", " << most << " pixels a byte after its header\n";
  EXPECT_LT(most, double(readers::kJpegPixelsPerByte) / 8);
}

// On a pipe the data that a picture needs under the bound is read ahead
// before anything of its size: a stream too short for its picture is
// refused as the same file is, and one that holds its picture loads.
TEST_F(JpegTest, AStreamTooShortForItsPictureIsRefusedLikeAFile) {
  const auto folder = std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions";
  const auto fifo = std::filesystem::path(::testing::TempDir()) / ("jpeg_stream_" + std::to_string(getpid()));
  const Bytes flat = MakeJpeg({.width = 2048, .height = 2048, .grey = true, .quality = 50});
  const auto throughPipe = [&](const Bytes& bytes) {
    std::filesystem::remove(fifo);
    EXPECT_EQ(mkfifo(fifo.string().c_str(), 0600), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      std::ofstream(fifo, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      _exit(0);
    }
    Loaded loaded = Load({}, fifo, false);
    waitpid(writer, nullptr, 0);
    std::filesystem::remove(fifo);
    return loaded;
  };
  for (const char* name : {"jpeg_baseline_huge_picture_in_few_bytes.jpg", "jpeg_progressive_huge_picture_in_few_bytes.jpg"}) {
    SCOPED_TRACE(name);
    // The source's buffer, the read-ahead, then the block: never asked for.
    dibload::testing::FailAllocation(3, false);
    EXPECT_EQ(throughPipe(ReadFileBytes(folder / name)).code, DIBLOAD_E_JPEG_TOO_LARGE);
    dibload::testing::FailAllocation(0);
  }
  // No memory for the read-ahead is -91, never a stream too short.
  dibload::testing::FailAllocation(2);
  EXPECT_EQ(throughPipe(ReadFileBytes(folder / "jpeg_baseline_huge_picture_in_few_bytes.jpg")).code,
            DIBLOAD_E_NO_WORK_MEMORY);
  dibload::testing::FailAllocation(0);
  const Loaded piped = throughPipe(flat);
  EXPECT_EQ(piped.code, DIBLOAD_OK);
  EXPECT_EQ(piped.image, Load(flat, {}, true).image);
}

// The decoder's memory is held to the coefficients of the picture and its
// working rows: pictures held whole, of every layout and the widest rows,
// still load, exactly as libjpeg makes them.
TEST_F(JpegTest, PicturesHeldWholeLoadUnderTheDecodersMemoryLimit) {
  const auto noise = [](int x, int y) { return std::uint32_t(x * 2654435761u ^ y * 40503u); };
  struct Case {
    const char* name;
    JpegSpec spec;
  };
  for (const Case& c : {Case{"wide 2 x 2", {.width = 32767, .height = 16, .progressive = true, .hSampling = 2, .vSampling = 2, .colour = noise}},
                        Case{"wide 4 x 1", {.width = 32767, .height = 8, .progressive = true, .hSampling = 4, .vSampling = 1, .colour = noise}},
                        Case{"tall 1 x 4", {.width = 8, .height = 32767, .progressive = true, .hSampling = 1, .vSampling = 4, .colour = noise}},
                        Case{"grey", {.width = 32767, .height = 8, .grey = true, .progressive = true, .colour = noise}},
                        Case{"CMYK", {.width = 32767, .height = 8, .cmyk = true, .progressive = true, .colour = noise}},
                        Case{"a scan a component", {.width = 32767, .height = 16, .scanPerComponent = true, .colour = noise}}}) {
    SCOPED_TRACE(c.name);
    const Bytes file = MakeJpeg(c.spec);
    const Loaded loaded = Load(file, {}, true);
    ASSERT_EQ(loaded.code, DIBLOAD_OK);
    if (c.spec.grey || c.spec.cmyk) continue;
    EXPECT_EQ(loaded.image, AsRgb(DecodeWithLibjpeg(file)));
  }
}

// A scan that has no data at all, or whose data ends before the first row:
// a failure, not a black picture.
TEST_F(JpegTest, NoRowOfDataIsAFailureNotABlackPicture) {
  const Bytes file = MakeJpeg({.width = 64, .height = 64, .colour = [](int x, int y) { return std::uint32_t(x * 977 ^ y * 5113); }});
  const JpegScan scan = ScansOf(file).at(0);
  Bytes noData(file.begin(), file.begin() + std::ptrdiff_t(scan.data));
  Bytes withEnd = noData;
  withEnd.insert(withEnd.end(), {0xFF, 0xD9});
  const Bytes fewBytes(file.begin(), file.begin() + std::ptrdiff_t(scan.data + 4));
  for (const Bytes& bytes : {noData, withEnd, fewBytes}) {
    SCOPED_TRACE(bytes.size());
    const Read r = ReadJpeg(bytes);
    EXPECT_EQ(r.code, JERR_INPUT_EOF);
    EXPECT_TRUE(r.block.empty());
    EXPECT_EQ(Load(bytes, {}, true).code, JERR_INPUT_EOF);
  }
}

// Every row delivered, then a marker that may not follow the scan: the read
// is complete, converted, with its last call, and nothing shown.
TEST_F(JpegTest, AFileThatFailsOnlyAfterItsLastRowIsComplete) {
  const Bytes file = MakeJpeg({.width = 40, .height = 30, .colour = [](int x, int y) { return std::uint32_t(x * 0x0604 + y * 0x080000); }});
  const Loaded plain = Load(file, {}, true);
  ASSERT_EQ(plain.code, DIBLOAD_OK);
  const auto segment = [&](unsigned marker) {  // a copy of the file's own segment
    for (std::size_t at = 2; at + 4 <= file.size();) {
      const std::size_t length = std::size_t(file[at + 2]) << 8 | file[at + 3];
      if (file[at + 1] == marker) return Bytes(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + 2 + length));
      at += 2 + length;
    }
    return Bytes{};
  };
  const std::size_t end = ScansOf(file).at(0).end;
  for (const Bytes& tail : {Bytes{0xFF, 0xD8}, segment(0xC0), segment(0xDA)}) {
    SCOPED_TRACE(int(tail.at(1)));
    Bytes bytes(file.begin(), file.begin() + std::ptrdiff_t(end));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    dibload::testing::RecordMessageBoxes(true);
    ProgressRecorder::Reset();
    const Loaded loaded = Load(bytes, {}, true, 4, ProgressRecorder::Callback, 1, 1);
    EXPECT_EQ(loaded.code, DIBLOAD_OK);
    EXPECT_TRUE(loaded.palette) << "converted to 16 colours";
    ASSERT_FALSE(ProgressRecorder::Calls().empty());
    EXPECT_EQ(ProgressRecorder::Calls().back(), 100);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Load(bytes, {}, true).image, plain.image);
  }
}

// A file of several scans cut short after its first scan is whole at the
// detail of the scans it holds, exactly as libjpeg makes the same bytes; one
// cut in its first scan leaves no picture, as before.
TEST_F(JpegTest, AFileOfSeveralScansCutShortLoadsAsLibjpegMakesIt) {
  const auto noise = [](int x, int y) { return std::uint32_t(x * 2654435761u ^ y * 40503u) & 0xFFFFFF; };
  const Bytes progressive = MakeJpeg({.width = 64, .height = 48, .progressive = true, .colour = noise});
  const Bytes perComponent = MakeJpeg({.width = 64, .height = 48, .scanPerComponent = true, .colour = noise});
  int cuts = 0;
  for (const Bytes& file : {progressive, perComponent}) {
    const auto scans = ScansOf(file);
    ASSERT_GE(scans.size(), 3u);
    for (std::size_t k = 1; k < scans.size(); ++k) {
      for (std::size_t at : {scans[k].data, (scans[k].data + scans[k].end) / 2, scans[k].end - 1, scans[k].end}) {
        SCOPED_TRACE("scan " + std::to_string(k + 1) + " cut at " + std::to_string(at));
        const Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(at));
        const Rgb libjpeg = AsRgb(DecodeWithLibjpeg(cut));
        ASSERT_EQ(libjpeg.width, 64);
        ProgressRecorder::Reset();
        const Loaded loaded = Load(cut, {}, true, 24, ProgressRecorder::Callback);
        EXPECT_EQ(loaded.code, DIBLOAD_OK);
        EXPECT_EQ(loaded.image, libjpeg);
        EXPECT_EQ(ProgressRecorder::Calls().back(), 100) << "a whole read";
        ++cuts;
      }
    }
    const Bytes inFirst(file.begin(), file.begin() + std::ptrdiff_t((scans[0].data + scans[0].end) / 2));
    EXPECT_EQ(Load(inFirst, {}, true).code, JERR_INPUT_EOF);
  }
  EXPECT_GE(cuts, 20);
}

// CMYK samples are taken as stored inverted, Adobe's marker or not.
TEST_F(JpegTest, CmykWithoutAdobesMarkerIsReadInverted) {
  const auto inks = [](int x, int y) { return std::uint32_t(x * 31 & 0xFF) << 24 | std::uint32_t(y * 17 & 0xFF) << 16 | 0x4000u | std::uint32_t(255 - x * 7); };
  for (bool adobe : {true, false}) {
    SCOPED_TRACE(adobe ? "Adobe's marker" : "no Adobe marker");
    const Bytes file = MakeJpeg({.width = 24, .height = 16, .cmyk = true, .adobeMarker = adobe, .colour = inks});
    const LibjpegDecode samples = DecodeWithLibjpeg(file);
    ASSERT_EQ(samples.components, 4);
    Rgb expected{24, 16, {}};
    for (std::size_t i = 0; i < samples.samples.size(); i += 4) {
      const auto ink = [&](std::size_t c) { return (unsigned(samples.samples[i + c]) * samples.samples[i + 3] + 127) / 255; };
      expected.pixels.push_back(ink(0) << 16 | ink(1) << 8 | ink(2));
    }
    const Loaded loaded = Load(file, {}, true);
    ASSERT_EQ(loaded.code, DIBLOAD_OK);
    EXPECT_EQ(loaded.image, expected);
  }
}

// A file cut anywhere in its header is the input's end, in the library's
// words for it, not a damaged table nor an image without data.
TEST_F(JpegTest, AHeaderCutShortNamesTheTruncation) {
  const Bytes file = MakeJpeg({.width = 16, .height = 16, .progressive = true});
  const std::size_t header = ScansOf(file).at(0).data;
  std::set<std::string> texts;
  dibload::testing::RecordMessageBoxes(true);
  for (std::size_t length = 0; length < header; ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(file.begin(), file.begin() + std::ptrdiff_t(length));
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    EXPECT_EQ(LoadJpegMemory(cut.data(), DWORD(cut.size()), 24, 1, 0, &bitmap, &palette, nullptr, 1), JERR_INPUT_EOF);
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    texts.insert(boxes[0].text);
  }
  EXPECT_EQ(texts.size(), 1u) << *texts.begin();
  EXPECT_NE(texts.begin()->find("Premature end"), std::string::npos) << *texts.begin();
}

// libjpeg's own memory failing (its coefficients of a picture held whole,
// under an address-space limit) is -91, shown once, never the end of the
// data. In a child, which a sanitizer's allocator would not let fail.
TEST_F(JpegTest, TheDecodersOwnMemoryFailingIsNoWorkMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not fail under an address-space limit";
#endif
  const Bytes file = MakeJpeg({.width = 4096, .height = 4096, .progressive = true, .quality = 50});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;  // the child's address space now, plus far less than the coefficients' 48 MiB
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
    const rlimit bound{limit, limit};
    setrlimit(RLIMIT_AS, &bound);
    dibload::testing::RecordMessageBoxes(true);
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    const short code = LoadJpegMemory(file.data(), DWORD(file.size()), 24, 1, 0, &bitmap, &palette, nullptr, 1);
    const auto boxes = dibload::testing::TakeMessageBoxes();
    _exit(code == DIBLOAD_E_NO_WORK_MEMORY && boxes.size() == 1 ? 0 : code == DIBLOAD_OK ? 2 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: loaded, 3: another code or not one box";
}

}  // namespace
}  // namespace dibload::test
