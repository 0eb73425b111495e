// The BMP load entry points end to end: result codes and their boxes, the
// caller's palette, the bitmap and palette handed back, progress, and leaks
// under every allocation failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "dib/dib_block.h"
#include "loader/bitmap_output.h"
#include "resources/message_table.h"
#include "tests/support/fifo_feed.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;

// A made-up handle that is only ever compared. A load that fails must leave it in place, and one
// that writes null or a real bitmap to the output shows up as a difference.
HBITMAP const kUntouchedBitmap = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});

// What one load returned. The bitmap starts at the sentinel, so a test can tell "output not
// written" from "output set to null", and Release() can tell whether there is a bitmap to delete.
struct Outcome {
  short code = 0;
  HBITMAP bitmap = kUntouchedBitmap;
  HPALETTE palette = nullptr;
  // The caller's objects are the caller's: delete what the load made.
  void Release(HPALETTE callerPalette = nullptr) {
    // After a failed load the field still holds the sentinel, which is no real handle and must not
    // reach DeleteObject.
    if (bitmap != kUntouchedBitmap) DeleteObject(bitmap);
    // A load may leave the caller's palette in the field or replace it by one of its own, and only
    // the latter is deleted here. With no argument, any non-null palette counts as the load's, so
    // a test that passed a palette in must pass the same one here.
    if (palette != callerPalette) DeleteObject(palette);
  }
};

// Runs LoadBmpMemory with the palette field preset to the caller's palette, because that parameter
// is both input and output. Afterwards the field shows whether the load kept the palette, replaced
// it or cleared it.
Outcome FromMemory(const Bytes& file, short targetBits = 24, HPALETTE callerPalette = nullptr,
                   ProgressCallback progress = nullptr, short showErrors = 0) {
  Outcome o;
  o.palette = callerPalette;
  // An empty vector is passed as an explicit null pointer with size 0, so FromMemory({}) tests the
  // null buffer whatever data() would give for an empty vector.
  o.code = LoadBmpMemory(file.empty() ? nullptr : file.data(), static_cast<DWORD>(file.size()), targetBits, 0,
                         &o.bitmap, &o.palette, progress, showErrors);
  return o;
}

// The counterpart of FromMemory for a path. It takes no progress callback, and its targetBits
// comes last, so a call that wants 8 bits has to spell out the palette and showErrors first.
Outcome FromFile(const std::filesystem::path& path, HPALETTE callerPalette = nullptr, short showErrors = 0,
                 short targetBits = 24) {
  Outcome o;
  o.palette = callerPalette;
  o.code = LoadBmpFile(path.string().c_str(), targetBits, 0, &o.bitmap, &o.palette, nullptr, showErrors);
  return o;
}

// Makes a palette whose entry i has red i and blue 255 - i, so a test can recognise an entry by
// its red value. The caller owns the result and deletes it.
HPALETTE PaletteOf(unsigned count) {
  // LOGPALETTE declares room for a single entry, so the storage is sized by hand: two WORDs of 4
  // bytes, then 4 bytes an entry. For 16 colours that is 68 bytes.
  std::vector<std::uint8_t> storage(4 + 4 * count);
  auto* description = reinterpret_cast<LOGPALETTE*>(storage.data());
  description->palVersion = 0x300;
  description->palNumEntries = static_cast<WORD>(count);
  for (unsigned i = 0; i < count; ++i) description->palPalEntry[i] = {std::uint8_t(i), 0, std::uint8_t(255 - i), 0};
  return CreatePalette(description);
}

// For a palette GetObject writes one WORD, the number of entries, and returns 2. Any other return
// value, as for a null handle, is reported as 0 entries.
WORD EntriesOf(HPALETTE palette) {
  WORD count = 0;
  return GetObjectA(palette, sizeof count, &count) == 2 ? count : 0;
}

// An 8-bit file of `height` rows of 100 pixels whose index is the row number.
Bytes EightBitFile(std::int32_t height, std::uint32_t clrUsed = 0) {
  // Entry i is stored blue, green, red, reserved, with i as blue and green, so index 40 reads back
  // as 0x002828 and index 0 is black.
  Bytes table;
  for (unsigned i = 0; i < 256; ++i) table.insert(table.end(), {std::uint8_t(i), std::uint8_t(i), 0, 0});
  Bytes pixels;
  // Rows are stored from the bottom up, so the bottom row has index 1. A row of 100 bytes is a
  // multiple of 4 and needs no padding. The index wraps at a byte: row 295 holds 296 - 256 = 40.
  for (std::int32_t y = 0; y < height; ++y) pixels.insert(pixels.end(), 100, std::uint8_t(y + 1));
  return BmpFile(PackedDib({.width = 100, .height = height, .bits = 8, .clrUsed = clrUsed}, table, pixels), 40 + 1024);
}

// One pixel stored blue first, 0x30 0x20 0x10, which reads back as 0x102030. The fourth byte pads
// the row to a multiple of 4.
const Bytes kTinyTrueColour = BmpFile(PackedDib({.width = 1, .height = 1, .bits = 24}, {}, {0x30, 0x20, 0x10, 0}), 40);

class LoadApiTest : public LeakCheckedTest {};

// Runs the same failing open with showErrors 0, 1 and 2: the code is the same each time, but only
// the value 1 brings up a box, so the parameter is not a plain true or false. Both outputs hold
// made-up handles to prove that neither is written, and no progress is reported before a file is
// open.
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
    // Taken once a round. The count of one for showErrors 1 and of none for 2 holds only because
    // Boxes() hands over the recorded boxes and starts afresh.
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

// The two fallbacks are checked one at a time: first the module itself is hidden, then it is back
// and only its string table is hidden. The result code has to stay that of the real failure in
// both cases, whatever text the box can show.
TEST_F(LoadApiTest, WithoutTheModuleOrItsStringTheFallbackBoxesAppear) {
  dibload::testing::RecordMessageBoxes(true);
  dibload::testing::HideModule(true);
  EXPECT_EQ(FromMemory({'x'}, 24, nullptr, nullptr, 1).code, DIBLOAD_E_NOT_BMP);
  // The module must be visible again before the strings are hidden, or the second load would end
  // in the no-module box as well.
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

// Drives the load to a different failure in each case and checks the code, the single box and that
// bitmap and palette are as they were. Passing a real palette also shows that a failing load does
// not delete it.
TEST_F(LoadApiTest, EachFailureHasItsCodeAndBoxAndLeavesTheOutputsAlone) {
  // failAllocation is the position of the allocation to fail, counted from 1, and 0 lets them all
  // succeed. The numbers in the table therefore fix the order memory input, image block, work
  // buffer, and change if a load allocates anything earlier.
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
    // Disarmed before the checks, so that nothing they do runs with a failure pending.
    FailAllocation(0);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.bitmap, kUntouchedBitmap);
    EXPECT_EQ(o.palette, caller);
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // A box shows at most 79 characters of its message, so the expected text is cut to the same
    // length. A shorter message is compared whole.
    EXPECT_EQ(boxes[0].text, std::string(resources::FindMessage(c.message)).substr(0, 79));
  }
  EXPECT_EQ(EntriesOf(caller), 4) << "the caller's palette is never deleted";
  DeleteObject(caller);
}

// First counts the allocations of a good load, then repeats the load once for each of them with
// that one failing. The first few must give their own error code and the rest must still give a
// picture. After each round the live objects must be as they were before it.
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
    // Only a load from memory allocates an input object first, which moves the other two along by
    // one: allocation 1 is the image block for a file but the memory input for a buffer.
    if (fromMemory) reader.insert(reader.begin(), DIBLOAD_E_MEMORY_INPUT);
    // Also starts the count from zero, so that AllocationsCounted() below gives the allocations of
    // this one load.
    FailAllocation(0);
    Outcome fine = fromMemory ? FromMemory(file, 8, caller) : FromFile(path, caller, 0, 8);
    ASSERT_EQ(fine.code, DIBLOAD_OK);
    const long allocations = dibload::testing::AllocationsCounted();
    // Makes sure there are later allocations to fail, so that the sweep also covers the part after
    // the reader.
    EXPECT_GT(allocations, static_cast<long>(reader.size()) + 2);
    fine.Release(caller);
    for (long n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(n);
      // Taken before the failure is armed and compared after Release(), so whatever the load left
      // behind shows as a difference, whether it failed or succeeded.
      const auto live = dibload::testing::Live();
      FailAllocation(n);
      Outcome o = fromMemory ? FromMemory(file, 8, caller) : FromFile(path, caller, 0, 8);
      FailAllocation(0);
      const std::size_t i = static_cast<std::size_t>(n - 1);
      // From memory, n = 3 gives i = 2, the work buffer's code, and n = 4 is past the list, so the
      // load must succeed.
      EXPECT_EQ(o.code, i < reader.size() ? reader[i] : short{DIBLOAD_OK});
      if (o.code == DIBLOAD_OK) {
        EXPECT_EQ(ReadBack24(o.bitmap).width, 100);
      }
      // The last allocation of a load is the description of the new palette. Without it no palette
      // can be made, and the load succeeds with the output palette unchanged.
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

// Compares the size of the returned palette with the colour table. A biClrUsed of 0 stands for the
// full table of the depth, so at 8 bits both 0 and 256 must give 256 entries.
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

// Without a colour table there is no palette to hand back, so the output is cleared to null and
// not left at the caller's handle. The caller therefore has to keep its own copy of the handle, as
// this test does, or it could no longer delete the palette.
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

// Tries sizes up to and just past the 256 entries that the buffer holds. A palette of 257 is
// refused with 0 and not cut to 256, and so are a null handle and a handle of another kind.
TEST_F(LoadApiTest, TheCallersPaletteIsReadInFullOrNotAtAll) {
  PALETTEENTRY entries[256];
  for (unsigned count : {2u, 16u, 256u, 257u}) {
    HPALETTE palette = PaletteOf(count);
    EXPECT_EQ(ReadCallerPalette(palette, entries), count <= 256 ? static_cast<short>(count) : 0) << count;
    if (count <= 256) {
      // Entry i has red i, so the last entry's red proves that the copy reached the end: 255 for a
      // palette of 256.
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
  // Release() without an argument deletes a non-null palette, so this relies on the load having
  // replaced the bitmap handle with null. The bitmap itself is deleted once, by the next line.
  o.Release();
  bitmap.Release();
}

// The first chunk is 30,720 of 41,064 bytes, which is 74.8 percent and reported as 74, and the
// second brings the count to 100. Answer 1 then gets a closing 100, answer 2 reads to the end
// without it, and 0 ends the calls at once. All three still return DIBLOAD_OK.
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

// Stopping is not an error: the load returns a bitmap of full size that holds what the first chunk
// brought. Since rows are stored from the bottom up, the picture is filled from below and the rest
// stays at index 0.
TEST_F(LoadApiTest, AStoppedLoadShowsTheBottomRowsAndZerosAbove) {
  const Bytes file = EightBitFile(400);
  ProgressRecorder::Reset({0});
  Outcome o = FromMemory(file, 8, nullptr, ProgressRecorder::Callback);
  ASSERT_EQ(o.code, DIBLOAD_OK);
  const Rgb image = ReadBack24(o.bitmap);
  ASSERT_EQ(image.height, 400);
  // 30,720 bytes = 1,064 of header and table and 296 rows of 100 bytes.
  const std::size_t rowsCopied = (30720 - 1064) / 100;
  // ReadBack24 gives the rows from the top down, so row 399 is the bottom one, which came first in
  // the file.
  const std::uint32_t bottom = image.pixels[399 * 100];
  EXPECT_EQ(bottom, 0x000101u) << "index 1";
  // With 296 rows copied this is row 104 from the top, which is row 295 from the bottom, with
  // index 296 - 256 = 40.
  EXPECT_EQ(image.pixels[(400 - rowsCopied) * 100], 0x002828u) << "the last whole row copied: index 40";
  // Two rows further up, not one: the chunk ends 56 bytes into the row between, so that row is
  // partly filled and proves nothing.
  EXPECT_EQ(image.pixels[(400 - rowsCopied - 2) * 100], 0u) << "index 0 above";
  o.Release();
}

// Loads the same bytes through both entry points and compares the pixels, so the two kinds of
// input cannot drift apart. The empty buffer at the end must be turned down as no BMP.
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

// In relocation mode a block gets a new address between unlock and the next lock, so code that
// keeps a pointer across an unlock reads the wrong memory. The picture and palette must match
// those of a load with blocks that stay put.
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

// Checks IsPlainDib against packed blocks that each break one rule: too many colours, too few
// bytes, an unsupported depth or compression. It judges by the header and the block size alone.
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

// Puts masks, optional table and gap in front of the pixels in several combinations and loads each
// at three depths. A reader that took the masks for colours or started the pixels in the wrong
// place would give other pixels or another palette size.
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
    // Builds what lies between header and pixels in file order: masks, then table, then gap. With
    // 12 bytes of masks, 16 of table and a gap of 10 the pixels start 40 + 38 = 78 bytes into the
    // packed block.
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
        // At 24 bits the result has to match exactly. The palette is then the file's optional
        // table, and its size shows whether the 12 bytes of masks were wrongly counted as three
        // more colours.
        EXPECT_EQ(ReadBack24(o.bitmap), expected);
        // The optional table is colours; only the masks are not.
        EXPECT_EQ(EntriesOf(o.palette), c.paletteEntries);
      } else {
        // At 8 bits and 1 bit the colours may change in the reduction, so only the width is
        // checked.
        EXPECT_EQ(ReadBack24(o.bitmap).width, 2);
      }
      o.Release();
    }
    // The loads ran with showErrors 1, so an empty list also means that none of them reported an
    // error.
    EXPECT_TRUE(Boxes().empty());
  }
}

// Entries that the file does not hold must read as black, not as whatever was in memory. Four
// rounds, switching between memory and file, would show leftover data as a palette or picture that
// differs from round to round.
TEST_F(LoadApiTest, AFileWithoutRoomForItsTableLoadsTheSameBlackTableEveryTime) {
  // 8 bits, the pixels right after the 40-byte header: the 256 entries that
  // the depth needs are not in the file.
  const Bytes file = BmpFile(PackedDib({.width = 4, .height = 2, .bits = 8}, {}, {0, 1, 2, 3, 200, 201, 202, 255}), 40);
  const auto path = std::filesystem::temp_directory_path() / ("dibload_no_table_" + std::to_string(getpid()) + ".bmp");
  WriteFileBytes(path, file);
  std::vector<PALETTEENTRY> firstEntries;
  Rgb firstPicture;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Outcome o = round % 2 == 0 ? FromMemory(file) : FromFile(path);
    ASSERT_EQ(o.code, DIBLOAD_OK);
    ASSERT_EQ(EntriesOf(o.palette), 256);
    std::vector<PALETTEENTRY> entries(256);
    ASSERT_EQ(GetPaletteEntries(o.palette, 0, 256, entries.data()), 256u);
    for (const PALETTEENTRY& e : entries) EXPECT_EQ(e.peRed | e.peGreen | e.peBlue, 0) << "black";
    const Rgb picture = ReadBack24(o.bitmap);
    // The pixel indexes range from 0 to 255, yet each of the 8 pixels is black, because every
    // entry of the table is.
    EXPECT_EQ(picture, (Rgb{4, 2, std::vector<std::uint32_t>(8, 0)}));
    if (round == 0) {
      firstEntries = entries;
      firstPicture = picture;
    }
    // Compares only the three colours and leaves peFlags out.
    EXPECT_TRUE(std::equal(entries.begin(), entries.end(), firstEntries.begin(), [](const auto& a, const auto& b) {
      return a.peRed == b.peRed && a.peGreen == b.peGreen && a.peBlue == b.peBlue;
    }));
    EXPECT_EQ(picture, firstPicture);
    o.Release();
  }
  std::filesystem::remove(path);
}

// A FIFO cannot be rewound, so the reader must take header, table and pixels in one pass. With 300
// rows the data is longer than one chunk of 30,720 bytes, so joining chunks is covered too.
TEST_F(LoadApiTest, AFileThatCannotSeekIsReadAsAStream) {
  const Bytes file = EightBitFile(300);
  Outcome piped;
  {
    FifoFeed fifo("dibload_fifo", file);
    ASSERT_TRUE(fifo.Made());
    piped = FromFile(fifo.Path(), nullptr, 1, 8);
  }
  Outcome direct = FromMemory(file, 8);
  ASSERT_EQ(piped.code, DIBLOAD_OK);
  EXPECT_EQ(ReadBack24(piped.bitmap), ReadBack24(direct.bitmap));
  piped.Release();
  direct.Release();
}

// Each stream starts with a complete 1 x 1 picture and goes on with filler bytes up to 64 MiB. The
// load must stop by itself once the picture is complete, which is seen from the writer's side: it
// was cut off, and had written less than 8 MiB.
TEST_F(LoadApiTest, AStreamThatNeverEndsIsReadNoFurtherThanThePictureCanUse) {
  struct Case {
    const char* name;
    Bytes head;
    std::uint8_t filler;
    std::uint32_t colour;
  };
  const Case cases[] = {
      {"24 bits", kTinyTrueColour, 0xEE, 0x102030},
      // Run lengths without bfSize: zeros after them are end-of-line codes
      // that could go on for ever.
      {"RLE8 without bfSize",
       BmpFile(PackedDib({.width = 1, .height = 1, .bits = 8, .compression = BI_RLE8, .clrUsed = 2},
                         ColorTable({0, 0x405060}), {1, 1}), 48, -1, 0), 0, 0x405060},
  };
  // A reader that holds everything would take all of this and then succeed.
  constexpr std::size_t kLimit = 64u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FifoFeed fifo("dibload_endless", c.head, c.filler, kLimit);
    ASSERT_TRUE(fifo.Made());
    Outcome o = FromFile(fifo.Path());
    // Ends the writer before its results are read, so that CutOff() and Written() are final.
    fifo.Finish();
    ASSERT_EQ(o.code, DIBLOAD_OK);
    EXPECT_EQ(ReadBack24(o.bitmap), (Rgb{1, 1, {c.colour}}));
    EXPECT_TRUE(fifo.CutOff()) << "the reader closed the stream before its end";
    EXPECT_LT(fifo.Written(), std::size_t{8} << 20) << "no more than the pipe and the stream's buffer ahead of the reader";
    o.Release();
  }
}

// Compares the number of allocations for two streams that differ only in the gap. If the reader
// stored the bytes it passes over, its buffer would have to grow for the megabyte and the counts
// would differ.
TEST_F(LoadApiTest, AGapBeforeThePixelsOfAStreamIsPassedOverNotHeld) {
  // A 1 x 1 picture of two colours, and the same with a megabyte between its
  // table and its pixels; each followed by bytes without end.
  const Bytes dib = PackedDib({.width = 1, .height = 1, .bits = 8, .clrUsed = 2}, ColorTable({0, 0x102030}), {});
  const Bytes plain = [&] {
    Bytes file = BmpFile(dib, 48);
    file.insert(file.end(), {1, 0, 0, 0});
    return file;
  }();
  // The offset 62 is the 14-byte file header, the 40-byte info header and two entries of 4 bytes.
  // The resize below fills the gap up to the new offset, so the pixel follows exactly there.
  Bytes gapped = BmpFile(dib, 48, 62 + (1 << 20));
  gapped.resize(62 + (1 << 20), 0x77);
  gapped.insert(gapped.end(), {1, 0, 0, 0});
  const auto allocationsOfAStreamLoad = [](const Bytes& head) {
    FifoFeed fifo("dibload_gap", head, 0xEE, 64u << 20);
    EXPECT_TRUE(fifo.Made());
    // Restarts the count after the feed is set up, so that both runs count from the same point.
    FailAllocation(0);
    Outcome o = FromFile(fifo.Path());
    const long allocations = dibload::testing::AllocationsCounted();
    fifo.Finish();
    EXPECT_EQ(o.code, DIBLOAD_OK);
    EXPECT_EQ(ReadBack24(o.bitmap), (Rgb{1, 1, {0x102030}}));
    EXPECT_TRUE(fifo.CutOff());
    o.Release();
    return allocations;
  };
  EXPECT_EQ(allocationsOfAStreamLoad(gapped), allocationsOfAStreamLoad(plain))
      << "the gap costs no held bytes";
}

// LoadBmpFile on a FIFO that a writer fills with `file` (and closes).
Outcome FromFifo(const Bytes& file, short targetBits = 24) {
  FifoFeed fifo("dibload_fifo_sweep", file);
  if (!fifo.Made()) return {};
  return FromFile(fifo.Path(), nullptr, 0, targetBits);
}

// Runs each file of the corpus at two depths through the stream and the memory path. Both must
// give the same code, so files that do not load are compared as well, and equal pixels wherever
// both succeed.
TEST_F(LoadApiTest, EveryCorpusBmpReadsFromAStreamAsFromMemory) {
  // A reader may close the FIFO while the writer still has bytes left. Writing then raises
  // SIGPIPE, whose default action ends the process, so it is ignored here and the old handler is
  // put back at the end.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int loaded = 0;
  for (const auto& entry : Corpus("bmp")) {
    SCOPED_TRACE(entry.file);
    const Bytes file = ReadFileBytes(DataDir() / "corpus" / entry.file);
    for (short bits : {short{24}, short{8}}) {
      Outcome piped = FromFifo(file, bits);
      Outcome direct = FromMemory(file, bits);
      EXPECT_EQ(piped.code, direct.code) << bits;
      if (piped.code == DIBLOAD_OK && direct.code == DIBLOAD_OK) {
        EXPECT_EQ(ReadBack24(piped.bitmap), ReadBack24(direct.bitmap)) << bits;
        // Counts a file once for each depth, so the 80 asked for below come from at least 40
        // files. Without that minimum, an empty corpus or one where nothing loads would pass.
        ++loaded;
      }
      if (piped.code == DIBLOAD_OK) piped.Release();
      if (direct.code == DIBLOAD_OK) direct.Release();
    }
  }
  std::signal(SIGPIPE, previous);
  EXPECT_GE(loaded, 80);
}

// On a stream a short read could mean either the end of the data or a buffer that could not grow.
// Each allocation is failed in turn, and a load must then return a memory error or the complete
// picture.
TEST_F(LoadApiTest, RunningOutOfMemoryOnAStreamIsNeverTakenForTheEndOfItsData) {
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  const Bytes file = EightBitFile(700);  // more than the first room of the held bytes
  FailAllocation(0);
  Outcome whole = FromFifo(file);
  const long allocations = dibload::testing::AllocationsCounted();
  ASSERT_EQ(whole.code, DIBLOAD_OK);
  const Rgb expected = ReadBack24(whole.bitmap);
  whole.Release();
  std::set<short> codes;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    const auto live = dibload::testing::Live();
    FailAllocation(n);
    Outcome o = FromFifo(file);
    FailAllocation(0);
    codes.insert(o.code);
    // A load either fails for want of memory or gives the whole picture,
    // never a picture cut short where the memory ran out.
    if (o.code == DIBLOAD_OK) EXPECT_EQ(ReadBack24(o.bitmap), expected);
    o.Release();
    EXPECT_EQ(dibload::testing::Live(), live);
  }
  std::signal(SIGPIPE, previous);
  // Proves that the sweep really hit the buffer for held bytes. The loop after it then allows no
  // codes but success and the two memory errors.
  EXPECT_TRUE(codes.count(DIBLOAD_E_NO_WORK_MEMORY)) << "the held bytes";
  for (short code : codes) {
    EXPECT_TRUE(code == DIBLOAD_OK || code == DIBLOAD_E_NO_WORK_MEMORY || code == DIBLOAD_E_NO_IMAGE_MEMORY) << code;
  }
}

// Fails the record keeping behind the platform calls, one allocation at a time, and runs loads and
// a conversion against it. An exception from there must not pass through the entry points: success
// and a few memory codes are the only results allowed.
TEST_F(LoadApiTest, NoExceptionLeavesALoadOrAConversionWhenTheStandInsRecordsFail) {
  Bytes pixels;
  for (int i = 0; i < 24 * 8; ++i) pixels.insert(pixels.end(), {std::uint8_t(i), std::uint8_t(3 * i), std::uint8_t(7 * i)});
  const Bytes file = BmpFile(PackedDib({.width = 24, .height = 8, .bits = 24}, {}, pixels), 40);
  HPALETTE caller = PaletteOf(12);
  const auto load = [&](short targetBits, HPALETTE palette) {
    // The inner lambda runs after load() has returned, so it copies the depth and the palette. The
    // file is taken by reference, since it lives until the end of the test.
    return [&file, targetBits, palette] {
      Outcome o = FromMemory(file, targetBits, palette, nullptr, 1);
      EXPECT_TRUE(o.code == DIBLOAD_OK || o.code == DIBLOAD_E_NO_IMAGE_MEMORY || o.code == DIBLOAD_E_NO_WORK_MEMORY)
          << o.code;
      if (o.code == DIBLOAD_OK) o.Release(palette);
    };
  };
  dibload::testing::RecordMessageBoxes(true);
  EXPECT_GE(EachRecordAllocationFailedInTurn(load(24, nullptr)), 1);
  EXPECT_GE(EachRecordAllocationFailedInTurn(load(8, nullptr)), 1);
  EXPECT_GE(EachRecordAllocationFailedInTurn(load(4, caller)), 1);
  EXPECT_GE(EachRecordAllocationFailedInTurn([&] {
              // ConvertDib takes a packed DIB, which starts after the 14-byte file header. Making
              // this block can itself be the step that fails, hence the null check below.
              HGLOBAL source = BlockOf(Bytes(file.begin() + 14, file.end()));
              HGLOBAL result = nullptr;
              if (source != nullptr) {
                const short code = ConvertDib(source, &result, 24, 8, 1, 1, nullptr);
                EXPECT_TRUE(code == DIBLOAD_OK || code == DIBLOAD_E_NO_IMAGE_MEMORY) << code;
                if (result != nullptr) GlobalFree(result);
                GlobalFree(source);
              }
            }),
            1);
  Boxes();
  DeleteObject(caller);
}

// Sums the squared differences of red, green and blue and ignores the top byte. Between black and
// white it is 3 x 255 x 255 = 195,075, so it cannot overflow. The values are subtracted as int
// because the difference may be negative.
std::uint32_t SquaredDistance(std::uint32_t a, std::uint32_t b) {
  std::uint32_t d = 0;
  for (int shift : {16, 8, 0}) {
    const int c = int(a >> shift & 0xFF) - int(b >> shift & 0xFF);
    d += std::uint32_t(c * c);
  }
  return d;
}

// Averages the squared distance over all pixels. Both pictures need the same number of pixels, and
// at least one, since the length of the first sets the loop and the divisor.
double MeanSquaredError(const Rgb& a, const Rgb& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += SquaredDistance(a.pixels[i], b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

// Records the calls of an undisturbed load, then repeats it once for each call made during the
// reduction and answers 0 at exactly that call. Unlike a stop while reading, this one must give a
// full picture, because all pixels are already there.
TEST_F(LoadApiTest, AStopDuringTheReductionStopsTheLoadAndStillDeliversTheWholePicture) {
  // A picture of far more than 256 colours, so that the palette is chosen.
  Rgb source{48, 32, {}};
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      // Red is 5x, at most 235, and green is 7y, at most 217. Neither wraps, so each of the 48 x
      // 32 = 1,536 pixels has a colour of its own.
      source.pixels.push_back(std::uint32_t(5 * x) << 16 | std::uint32_t(7 * y) << 8 | std::uint32_t((x * y + 3 * x) & 0xFF));
    }
  }
  Bytes rows;
  // The file wants the bottom row first and blue before green and red. A row takes 48 x 3 = 144
  // bytes, a multiple of 4, so no padding is added.
  for (int y = source.height - 1; y >= 0; --y) {
    for (int x = 0; x < source.width; ++x) {
      const std::uint32_t c = source.pixels[std::size_t(y * source.width + x)];
      rows.insert(rows.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
    }
  }
  const Bytes file = BmpFile(PackedDib({.width = 48, .height = 32, .bits = 24}, {}, rows), 40);
  HPALETTE caller = PaletteOf(12);
  struct Case {
    short targetBits;
    short quantizeOption;
    bool callerPalette;
  };
  int stops = 0;
  for (const Case c : {Case{8, 0, false}, Case{8, 1, false}, Case{4, 0, false}, Case{4, 1, false}, Case{8, 0, true},
                       Case{4, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << c.targetBits << " bits, option " << c.quantizeOption
                                      << (c.callerPalette ? ", the caller's palette" : ""));
    const auto load = [&](std::vector<short> answers) {
      ProgressRecorder::Reset(std::move(answers));
      Outcome o;
      o.palette = c.callerPalette ? caller : nullptr;
      o.code = LoadBmpMemory(file.data(), static_cast<DWORD>(file.size()), c.targetBits, c.quantizeOption, &o.bitmap,
                             &o.palette, ProgressRecorder::Callback, 0);
      return o;
    };
    Outcome whole = load({1});
    ASSERT_EQ(whole.code, DIBLOAD_OK);
    const std::vector<int> calls = ProgressRecorder::Calls();
    ASSERT_EQ(calls.back(), 100);
    const double wholeError = MeanSquaredError(ReadBack24(whole.bitmap), source);
    whole.Release(caller);
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (calls[k] < 34 || calls[k] == 100) continue;  // the reader's calls and the last one
      SCOPED_TRACE(::testing::Message() << "stopped at call " << k + 1 << " (" << calls[k] << ")");
      // For a stop at the third call k is 2 and the answers are 1, 1, 0: the load goes on twice
      // and is stopped at the third.
      std::vector<short> answers(k, 1);
      answers.push_back(0);
      Outcome o = load(answers);
      ASSERT_EQ(o.code, DIBLOAD_OK);
      EXPECT_EQ(ProgressRecorder::Calls().size(), k + 1) << "no call after the stop, 100 neither";
      const Rgb picture = ReadBack24(o.bitmap);
      ASSERT_EQ(picture.pixels.size(), source.pixels.size());
      // The whole picture, as close as the unstopped one give or take the
      // refinement and the diffusion left undone: never blank or cut short.
      EXPECT_LT(MeanSquaredError(picture, source), 1.5 * wholeError + 64);
      std::vector<PALETTEENTRY> entries(256);
      const UINT count = GetPaletteEntries(o.palette, 0, 256, entries.data());
      ASSERT_GT(count, 0u);
      if (c.quantizeOption == 0) {
        // Every pixel the nearest colour of the palette delivered.
        int notNearest = 0;
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
          std::uint32_t best = ~0u;
          for (UINT e = 0; e < count; ++e) {
            const std::uint32_t colour = std::uint32_t{entries[e].peRed} << 16 | entries[e].peGreen << 8 | entries[e].peBlue;
            best = std::min(best, SquaredDistance(colour, source.pixels[i]));
          }
          // Compares distances and not colours, so where two entries are equally near, either one
          // is accepted.
          notNearest += SquaredDistance(picture.pixels[i], source.pixels[i]) != best;
        }
        EXPECT_EQ(notNearest, 0);
      }
      o.Release(caller);
      ++stops;
    }
  }
  // An average of ten stops for each of the six cases, so that the loop above cannot pass by
  // skipping nearly every call.
  EXPECT_GE(stops, 6 * 10);
  DeleteObject(caller);
}

// One load shares a single scale between reading and reduction. Besides the order, the test checks
// the point where one hands over to the other and compares two whole call sequences.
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
  // Reading ends at 33 and the reduction starts at 34. Each appears once, so neither stage repeats
  // or skips the boundary.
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

// Checks that the class works with both forms of new when memory runs out: the plain form throws
// std::bad_alloc and the nothrow form returns null. The one FailAllocation call covers both
// attempts and is cleared at the end.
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

// Four threads make 20 loads each, 80 in all, from one buffer that they only read. State shared
// between loads could show as a wrong code or palette size. The threads are joined before the test
// returns, because they use its local file by reference.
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
