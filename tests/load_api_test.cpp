// The BMP load entry points end to end: result codes and their boxes, the
// caller's palette, the bitmap and palette handed back, progress, and leaks
// under every allocation failure.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <thread>

#include "dib/dib_block.h"
#include "loader/bitmap_output.h"
#include "resources/message_table.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;

HBITMAP const kUntouchedBitmap = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});

struct Outcome {
  short code = 0;
  HBITMAP bitmap = kUntouchedBitmap;
  HPALETTE palette = nullptr;
  // The caller's objects are the caller's: delete what the load made.
  void Release(HPALETTE callerPalette = nullptr) {
    if (bitmap != kUntouchedBitmap) DeleteObject(bitmap);
    if (palette != callerPalette) DeleteObject(palette);
  }
};

Outcome FromMemory(const Bytes& file, short targetBits = 24, HPALETTE callerPalette = nullptr,
                   ProgressCallback progress = nullptr, short showErrors = 0) {
  Outcome o;
  o.palette = callerPalette;
  o.code = LoadBmpMemory(file.empty() ? nullptr : file.data(), static_cast<DWORD>(file.size()), targetBits, 0,
                         &o.bitmap, &o.palette, progress, showErrors);
  return o;
}

Outcome FromFile(const std::filesystem::path& path, HPALETTE callerPalette = nullptr, short showErrors = 0,
                 short targetBits = 24) {
  Outcome o;
  o.palette = callerPalette;
  o.code = LoadBmpFile(path.string().c_str(), targetBits, 0, &o.bitmap, &o.palette, nullptr, showErrors);
  return o;
}

HPALETTE PaletteOf(unsigned count) {
  std::vector<std::uint8_t> storage(4 + 4 * count);
  auto* description = reinterpret_cast<LOGPALETTE*>(storage.data());
  description->palVersion = 0x300;
  description->palNumEntries = static_cast<WORD>(count);
  for (unsigned i = 0; i < count; ++i) description->palPalEntry[i] = {std::uint8_t(i), 0, std::uint8_t(255 - i), 0};
  return CreatePalette(description);
}

WORD EntriesOf(HPALETTE palette) {
  WORD count = 0;
  return GetObjectA(palette, sizeof count, &count) == 2 ? count : 0;
}

// An 8-bit file of `height` rows of 100 pixels whose index is the row number.
Bytes EightBitFile(std::int32_t height, std::uint32_t clrUsed = 0) {
  Bytes table;
  for (unsigned i = 0; i < 256; ++i) table.insert(table.end(), {std::uint8_t(i), std::uint8_t(i), 0, 0});
  Bytes pixels;
  for (std::int32_t y = 0; y < height; ++y) pixels.insert(pixels.end(), 100, std::uint8_t(y + 1));
  return BmpFile(PackedDib({.width = 100, .height = height, .bits = 8, .clrUsed = clrUsed}, table, pixels), 40 + 1024);
}

const Bytes kTinyTrueColour = BmpFile(PackedDib({.width = 1, .height = 1, .bits = 24}, {}, {0x30, 0x20, 0x10, 0}), 40);

class LoadApiTest : public LeakCheckedTest {};

TEST_F(LoadApiTest, AMissingFileGivesMinusEightyFiveAndOneBoxOnlyWhenAskedForExactlyOne) {
  dibload::testing::RecordMessageBoxes(true);
  for (short showErrors : {short{0}, short{1}, short{2}}) {
    SCOPED_TRACE(showErrors);
    ProgressRecorder::Reset();
    HBITMAP bitmap = kUntouchedBitmap;
    HPALETTE palette = reinterpret_cast<HPALETTE>(std::uintptr_t{0xCAFE});
    EXPECT_EQ(LoadBmpFile("/no/such/file.bmp", 24, 0, &bitmap, &palette, ProgressRecorder::Callback, showErrors),
              DIBLOAD_E_CANNOT_OPEN);
    EXPECT_EQ(bitmap, kUntouchedBitmap);
    EXPECT_EQ(palette, reinterpret_cast<HPALETTE>(std::uintptr_t{0xCAFE}));
    EXPECT_TRUE(ProgressRecorder::Calls().empty());
    const auto boxes = Boxes();
    if (showErrors == 1) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, resources::FindMessage(65451));
      EXPECT_EQ(boxes[0].caption, resources::FindMessage(resources::kErrorCaption));
      EXPECT_FALSE(boxes[0].hasOwner);
      EXPECT_EQ(boxes[0].style, 0u);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
  }
}

TEST_F(LoadApiTest, WithoutTheModuleOrItsStringTheFallbackBoxesAppear) {
  dibload::testing::RecordMessageBoxes(true);
  dibload::testing::HideModule(true);
  EXPECT_EQ(FromMemory({'x'}, 24, nullptr, nullptr, 1).code, DIBLOAD_E_NOT_BMP);
  dibload::testing::HideModule(false);
  dibload::testing::HideStringTable(true);
  EXPECT_EQ(FromMemory({'x'}, 24, nullptr, nullptr, 1).code, DIBLOAD_E_NOT_BMP);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, resources::FindMessage(resources::kNoModuleText));
  EXPECT_EQ(boxes[0].caption, resources::FindMessage(resources::kNoModuleCaption));
  EXPECT_EQ(boxes[1].text, resources::FindMessage(resources::kNoMessageText));
  EXPECT_EQ(boxes[1].caption, resources::FindMessage(resources::kNoMessageCaption));
  for (const auto& box : boxes) EXPECT_EQ(box.text.find("90"), std::string::npos) << "no code in a fallback box";
}

TEST_F(LoadApiTest, EachFailureHasItsCodeAndBoxAndLeavesTheOutputsAlone) {
  struct Case { const char* name; long failAllocation; Bytes file; short code; UINT message; };
  const Bytes good = EightBitFile(3);
  const Case cases[] = {
      {"not a BMP", 0, {'G', 'I', 'F', '8'}, DIBLOAD_E_NOT_BMP, 65446},
      {"no memory for the memory input", 1, good, DIBLOAD_E_MEMORY_INPUT, 65438},
      {"no memory for the block", 2, good, DIBLOAD_E_NO_IMAGE_MEMORY, 65450},
      {"no memory for the work buffer", 3, good, DIBLOAD_E_NO_WORK_MEMORY, 65445},
  };
  dibload::testing::RecordMessageBoxes(true);
  HPALETTE caller = PaletteOf(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailAllocation(c.failAllocation);
    Outcome o = FromMemory(c.file, 8, caller, nullptr, 1);
    FailAllocation(0);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.bitmap, kUntouchedBitmap);
    EXPECT_EQ(o.palette, caller);
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, std::string(resources::FindMessage(c.message)).substr(0, 79));
  }
  EXPECT_EQ(EntriesOf(caller), 4) << "the caller's palette is never deleted";
  DeleteObject(caller);
}

TEST_F(LoadApiTest, EveryAllocationOfALoadFailedInTurnGivesItsCodeAndLeaksNothing) {
  const Bytes file = EightBitFile(400);  // several chunks
  const auto path = std::filesystem::temp_directory_path() / "dibload_load_api_sweep.bmp";
  WriteFileBytes(path, file);
  HPALETTE caller = PaletteOf(3);
  for (bool fromMemory : {true, false}) {
    SCOPED_TRACE(fromMemory ? "memory" : "file");
    // The reader's allocations, in order, and what failing each one gives;
    // every later one (the reduction towards the caller's palette, the
    // palette description) does not fail the load.
    std::vector<short> reader = {DIBLOAD_E_NO_IMAGE_MEMORY, DIBLOAD_E_NO_WORK_MEMORY};
    if (fromMemory) reader.insert(reader.begin(), DIBLOAD_E_MEMORY_INPUT);
    FailAllocation(0);
    Outcome fine = fromMemory ? FromMemory(file, 8, caller) : FromFile(path, caller, 0, 8);
    ASSERT_EQ(fine.code, DIBLOAD_OK);
    const long allocations = dibload::testing::AllocationsCounted();
    EXPECT_GT(allocations, static_cast<long>(reader.size()) + 2);
    fine.Release(caller);
    for (long n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(n);
      const auto live = dibload::testing::Live();
      FailAllocation(n);
      Outcome o = fromMemory ? FromMemory(file, 8, caller) : FromFile(path, caller, 0, 8);
      FailAllocation(0);
      const std::size_t i = static_cast<std::size_t>(n - 1);
      EXPECT_EQ(o.code, i < reader.size() ? reader[i] : short{DIBLOAD_OK});
      if (o.code == DIBLOAD_OK) {
        EXPECT_EQ(ReadBack24(o.bitmap).width, 100);
      }
      if (n == allocations) {
        EXPECT_EQ(o.palette, caller) << "no palette description: the caller's stays";
      }
      o.Release(caller);
      EXPECT_EQ(dibload::testing::Live(), live);
    }
  }
  DeleteObject(caller);
  std::filesystem::remove(path);
}

TEST_F(LoadApiTest, APaletteImageComesBackWithAPaletteOfItsTable) {
  struct Case { const char* name; Bytes file; WORD entries; };
  const Case cases[] = {
      {"8 bits, biClrUsed 0", EightBitFile(2, 0), 256},
      {"8 bits, biClrUsed 256", EightBitFile(2, 256), 256},
      {"1 bit, biClrUsed 2", BmpFile(PackedDib({.width = 8, .height = 1, .bits = 1, .clrUsed = 2},
                                               ColorTable({0, 0xFFFFFF}), {0x0F, 0, 0, 0}), 48), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = FromMemory(c.file, 8);
    ASSERT_EQ(o.code, DIBLOAD_OK);
    EXPECT_EQ(EntriesOf(o.palette), c.entries);
    o.Release();
  }
}

TEST_F(LoadApiTest, ATrueColourResultReplacesTheCallersPaletteWithNoneAndLeavesItAlive) {
  HPALETTE caller = PaletteOf(16);
  const auto live = dibload::testing::Live();
  Outcome o = FromMemory(kTinyTrueColour, 24, caller);
  ASSERT_EQ(o.code, DIBLOAD_OK);
  EXPECT_EQ(o.palette, nullptr);
  EXPECT_EQ(ReadBack24(o.bitmap), (Rgb{1, 1, {0x102030}}));
  EXPECT_EQ(dibload::testing::Live().gdiObjects, live.gdiObjects + 1) << "only the bitmap is new";
  EXPECT_EQ(EntriesOf(caller), 16);
  o.Release(caller);
  DeleteObject(caller);
}

TEST_F(LoadApiTest, TheCallersPaletteIsReadInFullOrNotAtAll) {
  PALETTEENTRY entries[256];
  for (unsigned count : {2u, 16u, 256u, 257u}) {
    HPALETTE palette = PaletteOf(count);
    EXPECT_EQ(ReadCallerPalette(palette, entries), count <= 256 ? static_cast<short>(count) : 0) << count;
    if (count <= 256) {
      EXPECT_EQ(entries[count - 1].peRed, std::uint8_t(count - 1));
    }
    DeleteObject(palette);
  }
  EXPECT_EQ(ReadCallerPalette(nullptr, entries), 0);
  Outcome bitmap = FromMemory(kTinyTrueColour);
  EXPECT_EQ(ReadCallerPalette(reinterpret_cast<HPALETTE>(bitmap.bitmap), entries), 0) << "not a palette";
  // A load given a bitmap handle as its palette goes on as if given none.
  Outcome o = FromMemory(kTinyTrueColour, 24, reinterpret_cast<HPALETTE>(bitmap.bitmap));
  EXPECT_EQ(o.code, DIBLOAD_OK);
  o.Release();
  bitmap.Release();
}

TEST_F(LoadApiTest, TheLastProgressCallComesOnceAfterTheReadUnlessStopped) {
  const Bytes file = EightBitFile(400);  // 41,064 bytes: two chunks
  struct Case { const char* name; std::vector<short> answers; std::vector<int> calls; };
  const Case cases[] = {
      {"always 1", {1}, {74, 100, 100}},
      {"always 2: read on, no last call", {2}, {74, 100}},
      {"0 at once", {0}, {74}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressRecorder::Reset(c.answers);
    Outcome o = FromMemory(file, 8, nullptr, ProgressRecorder::Callback);
    EXPECT_EQ(o.code, DIBLOAD_OK);
    EXPECT_EQ(ProgressRecorder::Calls(), c.calls);
    o.Release();
  }
}

TEST_F(LoadApiTest, AStoppedLoadShowsTheBottomRowsAndZerosAbove) {
  const Bytes file = EightBitFile(400);
  ProgressRecorder::Reset({0});
  Outcome o = FromMemory(file, 8, nullptr, ProgressRecorder::Callback);
  ASSERT_EQ(o.code, DIBLOAD_OK);
  const Rgb image = ReadBack24(o.bitmap);
  ASSERT_EQ(image.height, 400);
  // 30,720 bytes = 1,064 of header and table and 296 rows of 100 bytes.
  const std::size_t rowsCopied = (30720 - 1064) / 100;
  const std::uint32_t bottom = image.pixels[399 * 100];
  EXPECT_EQ(bottom, 0x000101u) << "index 1";
  EXPECT_EQ(image.pixels[(400 - rowsCopied) * 100], 0x002828u) << "the last whole row copied: index 40";
  EXPECT_EQ(image.pixels[(400 - rowsCopied - 2) * 100], 0u) << "index 0 above";
  o.Release();
}

TEST_F(LoadApiTest, AFileAndTheSameBytesInMemoryGiveTheSameImage) {
  const auto path = std::filesystem::temp_directory_path() / "dibload_load_api_same.bmp";
  const Bytes file = EightBitFile(3);
  WriteFileBytes(path, file);
  Outcome a = FromFile(path);
  Outcome b = FromMemory(file);
  ASSERT_EQ(a.code, DIBLOAD_OK);
  ASSERT_EQ(b.code, DIBLOAD_OK);
  EXPECT_EQ(ReadBack24(a.bitmap), ReadBack24(b.bitmap));
  a.Release();
  b.Release();
  std::filesystem::remove(path);
  EXPECT_EQ(FromMemory({}).code, DIBLOAD_E_NOT_BMP) << "a null buffer holds no image";
}

TEST_F(LoadApiTest, BlocksThatMoveBetweenUnlockAndLockChangeNoLoad) {
  const Bytes file = EightBitFile(300);
  Outcome still = FromMemory(file, 8);
  dibload::testing::SetRelocationMode(true);
  Outcome moving = FromMemory(file, 8);
  dibload::testing::SetRelocationMode(false);
  ASSERT_EQ(moving.code, DIBLOAD_OK);
  EXPECT_EQ(ReadBack24(moving.bitmap), ReadBack24(still.bitmap));
  EXPECT_EQ(EntriesOf(moving.palette), 256);
  still.Release();
  moving.Release();
}

TEST_F(LoadApiTest, OnlyAPlainCompleteBlockCountsAsOneABitmapCanBeMadeOf) {
  struct Case { const char* name; Bytes packed; bool plain; };
  const Case cases[] = {
      {"8 bits with its table", PackedDib({.width = 1, .height = 1, .bits = 8, .clrUsed = 2}, Bytes(8, 0), {0, 0, 0, 0}), true},
      {"24 bits with an optional table", PackedDib({.width = 1, .height = 1, .bits = 24, .clrUsed = 1}, Bytes(4, 0), Bytes(4, 0)), true},
      {"300 colours", PackedDib({.width = 1, .height = 1, .bits = 8, .clrUsed = 300}, Bytes(1200, 0), {0, 0, 0, 0}), false},
      {"rows beyond the block", PackedDib({.width = 4, .height = 9, .bits = 24}, {}, Bytes(48, 0)), false},
      {"2 bits", PackedDib({.width = 4, .height = 1, .bits = 2, .clrUsed = 4}, Bytes(16, 0), Bytes(4, 0)), false},
      {"16 bits", PackedDib({.width = 2, .height = 1, .bits = 16}, {}, Bytes(4, 0)), false},
      {"run lengths", PackedDib({.width = 4, .height = 1, .bits = 8, .compression = BI_RLE8, .sizeImage = 2, .clrUsed = 1}, Bytes(4, 0), {0, 1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BITMAPINFOHEADER header;
    std::memcpy(&header, c.packed.data(), sizeof header);
    EXPECT_EQ(dib::IsPlainDib(header, c.packed.size()), c.plain);
  }
}

TEST_F(LoadApiTest, SixteenAndThirtyTwoBitFilesLoadWithTheirOptionalTablesAndGaps) {
  dibload::testing::RecordMessageBoxes(true);
  // 2 x 2: red, green in the bottom row; blue, white in the top one.
  const Rgb expected{2, 2, {0x0000FF, 0xFFFFFF, 0xFF0000, 0x00FF00}};
  Bytes pixels565, pixels555, pixels32;
  for (unsigned v : {0xF800u, 0x07E0u, 0x001Fu, 0xFFFFu}) Put16(pixels565, v);
  for (unsigned v : {0x7C00u, 0x03E0u, 0x001Fu, 0x7FFFu}) Put16(pixels555, v);
  for (std::uint32_t v : {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}) Put32(pixels32, v);
  Bytes masks565, masks888;
  for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put32(masks565, m);
  for (std::uint32_t m : {0xFF0000u, 0x00FF00u, 0x0000FFu}) Put32(masks888, m);
  const Bytes table = ColorTable({0x102030, 0x405060, 0x708090, 0xA0B0C0});
  struct Case {
    const char* name;
    unsigned bits;
    std::uint32_t compression;
    const Bytes* masks;
    std::uint32_t tableEntries;
    std::uint32_t gap;  // bytes between the table and the pixels
    WORD paletteEntries;
  };
  const Case cases[] = {
      {"16-bit bit fields", 16, BI_BITFIELDS, &masks565, 0, 0, 0},
      {"16-bit bit fields with a table", 16, BI_BITFIELDS, &masks565, 4, 0, 4},
      {"16-bit bit fields with a table and a gap", 16, BI_BITFIELDS, &masks565, 4, 10, 4},
      {"32-bit bit fields with a table and a gap", 32, BI_BITFIELDS, &masks888, 4, 6, 4},
      {"16-bit plain with a table", 16, BI_RGB, nullptr, 4, 0, 4},
      // biClrUsed 0: what lies before bfOffBits counts as the table, at
      // every depth, as the reader's colour-entry rule says.
      {"32-bit plain with a gap", 32, BI_RGB, nullptr, 0, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes before = c.masks != nullptr ? *c.masks : Bytes{};
    before.insert(before.end(), table.begin(), table.begin() + 4 * c.tableEntries);
    before.insert(before.end(), c.gap, 0xEE);
    const Bytes& pixels = c.bits == 32 ? pixels32 : c.compression == BI_RGB ? pixels555 : pixels565;
    const Bytes file = BmpFile(PackedDib({.width = 2, .height = 2, .bits = c.bits, .compression = c.compression,
                                          .clrUsed = c.tableEntries}, before, pixels),
                               40 + static_cast<std::uint32_t>(before.size()));
    for (short bits : {short{24}, short{8}, short{1}}) {
      SCOPED_TRACE(bits);
      Outcome o = FromMemory(file, bits, nullptr, nullptr, 1);
      ASSERT_EQ(o.code, DIBLOAD_OK);
      if (bits == 24) {
        EXPECT_EQ(ReadBack24(o.bitmap), expected);
        // The optional table is colours; only the masks are not.
        EXPECT_EQ(EntriesOf(o.palette), c.paletteEntries);
      } else {
        EXPECT_EQ(ReadBack24(o.bitmap).width, 2);
      }
      o.Release();
    }
    EXPECT_TRUE(Boxes().empty());
  }
}

#if !defined(_WIN32)  // a FIFO (tests/windows/linux_only.txt)
TEST_F(LoadApiTest, AFileThatCannotSeekIsReadAsAStream) {
  const Bytes file = EightBitFile(300);
  const auto fifo = std::filesystem::temp_directory_path() / ("dibload_fifo_" + std::to_string(getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::FILE* out = std::fopen(fifo.c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  });
  Outcome piped = FromFile(fifo, nullptr, 1, 8);
  writer.join();
  std::filesystem::remove(fifo);
  Outcome direct = FromMemory(file, 8);
  ASSERT_EQ(piped.code, DIBLOAD_OK);
  EXPECT_EQ(ReadBack24(piped.bitmap), ReadBack24(direct.bitmap));
  piped.Release();
  direct.Release();
}
#endif

TEST_F(LoadApiTest, ThePercentagesOfOneLoadNeverGoDown) {
  const Bytes trueColour = BmpFile(PackedDib({.width = 100, .height = 200, .bits = 24}, {}, Bytes(300 * 200, 0x5A)), 40);
  const Bytes eight = EightBitFile(400);
  HPALETTE caller = PaletteOf(20);
  const auto callsOf = [](const Bytes& file, short targetBits, HPALETTE palette) {
    ProgressRecorder::Reset();
    Outcome o = FromMemory(file, targetBits, palette, ProgressRecorder::Callback);
    EXPECT_EQ(o.code, DIBLOAD_OK);
    o.Release(palette);
    return ProgressRecorder::Calls();
  };
  // 24 to 8 bits: the reader's first third, the reduction's 34 to 99, 100.
  const auto reduced = callsOf(trueColour, 8, nullptr);
  EXPECT_TRUE(std::is_sorted(reduced.begin(), reduced.end()));
  EXPECT_EQ(std::count(reduced.begin(), reduced.end(), 33), 1);
  EXPECT_EQ(std::count(reduced.begin(), reduced.end(), 34), 1);
  EXPECT_EQ(reduced.back(), 100);
  EXPECT_EQ(std::count(reduced.begin(), reduced.end(), 100), 1);
  // 8 bits with a caller palette: the reader took the whole scale, so the
  // reduction that follows is silent: the same calls as a load at 24 bits.
  const auto whole = callsOf(eight, 8, caller);
  EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()));
  EXPECT_EQ(whole, callsOf(eight, 24, nullptr));
  DeleteObject(caller);
}

TEST_F(LoadApiTest, AHostCreatesAMemoryAccessWithAPlainNew) {
  const std::uint8_t bytes[3] = {1, 2, 3};
  auto* access = new TMemAccess(bytes, sizeof bytes);
  EXPECT_EQ(access->GetByte(), 1);
  delete access;
  FailAllocation(1, false);
  EXPECT_THROW(new TMemAccess(bytes, sizeof bytes), std::bad_alloc);
  EXPECT_EQ(new (std::nothrow) TMemAccess(bytes, sizeof bytes), nullptr);
  FailAllocation(0);
}

TEST_F(LoadApiTest, LoadsOnSeveralThreadsAtOnceShareNothingButTheScreen) {
  const Bytes file = EightBitFile(50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Outcome o = FromMemory(file, 8);
        EXPECT_EQ(o.code, DIBLOAD_OK);
        EXPECT_EQ(EntriesOf(o.palette), 256);
        o.Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace dibload::test
