// The BMP reader: the block it makes from each kind of header, the colour
// entry rule, the progress protocol, stopping, and what it makes of bad input.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "readers/bmp_reader.h"
#include "readers/progress_scale.h"
#include "tests/support/dib_reference.h"
#include "tests/support/progress_recorder.h"

namespace dibload::test {
namespace {

// Carries what one call to the reader gave back. The block stays empty unless the code is
// DIBLOAD_OK, so tests assert the code first and index into the block afterwards.
struct ReadResult {
  short code = 0;
  short sourceBits = 0;
  short continueFlag = 0;
  Bytes block;
};

class BmpReaderTest : public LeakCheckedTest {
 protected:
  // Passes the file to the reader as memory and turns the block it hands over into an ordinary
  // vector, so no test has to own global memory. The continue flag goes in by address; the result
  // shows what the reader left in it.
  ReadResult Read(const Bytes& file, short targetBits = 24, ProgressCallback progress = nullptr,
                  short continueFlag = 1) {
    ReadResult r;
    r.continueFlag = continueFlag;
    void* block = nullptr;
    // An empty vector's data() may be null, so a real byte's address goes in with a size of 0.
    static const std::uint8_t kNothing = 0;  // an empty input is still memory, not a file
    r.code = readers::ReadBmpImage(nullptr, file.empty() ? &kNothing : file.data(), static_cast<DWORD>(file.size()), 0, &r.sourceBits, &block,
                                   targetBits, &r.continueFlag, progress);
    // After any other code the block pointer is not looked at.
    if (r.code == DIBLOAD_OK) {
      HGLOBAL handle = GlobalHandle(block);
      // One lock is what the single GlobalUnlock below balances. The tests compare block sizes
      // exactly, so they also rely on GlobalSize giving the size without rounding.
      EXPECT_EQ(dibload::testing::LockCount(handle), 1u) << "handed over locked";
      r.block = Bytes(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + GlobalSize(handle));
      GlobalUnlock(handle);
      GlobalFree(handle);
    }
    return r;
  }
};

// Byte i is seed + 7i modulo 256. Since 7 is odd, 256 bytes in a row all differ, so data copied
// from a shifted position does not compare equal by chance.
Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// Copies the header out rather than casting the vector's bytes, which avoids alignment and
// aliasing trouble. The block must hold at least 40 bytes.
BITMAPINFOHEADER HeaderOf(const Bytes& block) {
  BITMAPINFOHEADER h;
  std::memcpy(&h, block.data(), sizeof h);
  return h;
}

// One row of the colour count rule: a biClrUsed of 0 is replaced by the number of 4-byte entries
// that fit between the header and the pixels, and a value already set is kept. With bfOffBits
// 1078, (1078 - 14 - 40) / 4 = 256.
struct ColorEntryCase {
  const char* name;
  unsigned bits;
  std::uint32_t clrUsed;      // in the file
  std::uint32_t tableEntries; // in the file, between the header and the pixels
  std::uint32_t expectedClrUsed;
};

TEST_F(BmpReaderTest, TheBlockHoldsTheFileFromItsInfoHeaderOnWithTheColourCountFilledIn) {
  const ColorEntryCase cases[] = {
      {"8 bits, bfOffBits 1078", 8, 0, 256, 256},
      {"1 bit, bfOffBits 62", 1, 0, 2, 2},
      {"4 bits, bfOffBits 118", 4, 0, 16, 16},
      {"24 bits, bfOffBits 54", 24, 0, 0, 0},
      {"24 bits with a table", 24, 0, 5, 5},
      {"8 bits, 12 entries", 8, 0, 12, 12},
      {"biClrUsed already set", 8, 12, 12, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t width = 5, height = 3;
    // Rows are padded to whole 32-bit words: 5 pixels at 8 bits give (40 + 31) / 32 * 4 = 8 bytes,
    // at 24 bits 16 bytes, at 1 or 4 bits 4 bytes.
    const std::size_t stride = (width * c.bits + 31) / 32 * 4;
    const Bytes dib = PackedDib({.width = width, .height = height, .bits = c.bits, .xPels = 3780, .clrUsed = c.clrUsed},
                                Pattern(4 * c.tableEntries, 9), Pattern(stride * height));
    // The pixel offset given to BmpFile counts from the info header, without the 14 bytes of the
    // file header.
    const ReadResult r = Read(BmpFile(dib, 40 + 4 * c.tableEntries));
    ASSERT_EQ(r.code, DIBLOAD_OK);
    EXPECT_EQ(r.sourceBits, static_cast<short>(c.bits));
    EXPECT_EQ(r.block.size(), 40 + 4 * c.tableEntries + stride * height) << "(bfOffBits - 14) + biHeight x stride";
    // The input with two changes is the whole expectation, so a field such as xPels has to come
    // through untouched. The pattern puts 30 + 28i (modulo 256) in the reserved byte of entry i,
    // which is not 0 for any i, so the clearing is really tested.
    Bytes expected = dib;
    std::memcpy(expected.data() + 32, &c.expectedClrUsed, 4);
    // Table entries' reserved bytes are left 0.
    for (std::size_t i = 0; i < c.tableEntries; ++i) expected[40 + 4 * i + 3] = 0;
    EXPECT_EQ(r.block, expected);
  }
}

// Writes a pattern over a stretch of the stack below the caller, so that a
// read of stack memory that nothing wrote gives that pattern, not zeros.
[[gnu::noinline]] void SpoilTheStack() {
  // Being volatile keeps the writes although nothing reads the array, and noinline gives it a
  // frame of its own, which the next call from the same caller then reuses.
  volatile std::uint8_t spoilt[64 * 1024];
  for (std::size_t i = 0; i < sizeof spoilt; ++i) spoilt[i] = 0xA5;
}

// A file whose table is shorter than its header calls for. Entries from firstBlack up to slots are
// the ones the reader has to supply itself.
struct MissingTableCase {
  const char* name;
  Bytes file;
  std::uint32_t firstBlack;  // table entries in the block before the black ones (masks, stored entries)
  std::uint32_t slots;       // table entries in the block
};

// With biClrUsed 0 the slots are 2 to the power of the depth: 256, 16 or 2. Otherwise biClrUsed
// decides, and bit-field masks come on top: 3 masks + 4 colours = 7 slots. A pixel offset of 52
// leaves 12 bytes after the header, room for 3 entries.
std::vector<MissingTableCase> MissingTables() {
  Bytes masks;
  for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put32(masks, m);
  return {
      {"8 bits, the pixels right after the header",
       BmpFile(PackedDib({.width = 4, .height = 2, .bits = 8}, {}, Pattern(8)), 40), 0, 256},
      {"4 bits, the pixels right after the header",
       BmpFile(PackedDib({.width = 4, .height = 2, .bits = 4}, {}, Pattern(8)), 40), 0, 16},
      {"1 bit, the pixels right after the header",
       BmpFile(PackedDib({.width = 4, .height = 2, .bits = 1}, {}, Pattern(8)), 40), 0, 2},
      {"biClrUsed 16, no room for any",
       BmpFile(PackedDib({.width = 4, .height = 2, .bits = 8, .clrUsed = 16}, {}, Pattern(8)), 40), 0, 16},
      {"biClrUsed 8, room for 3",
       BmpFile(PackedDib({.width = 4, .height = 2, .bits = 8, .clrUsed = 8}, ColorTable({0x102030, 0x405060, 0x708090}),
                         Pattern(8)), 52), 3, 8},
      {"16-bit bit fields, biClrUsed 4, no room after the masks",
       BmpFile(PackedDib({.width = 2, .height = 2, .bits = 16, .compression = BI_BITFIELDS, .clrUsed = 4}, masks,
                         Pattern(8)), 52), 3, 7},
  };
}

TEST_F(BmpReaderTest, TableEntriesThatTheFileDoesNotHoldAreBlackEveryTime) {
  for (const auto& c : MissingTables()) {
    SCOPED_TRACE(c.name);
    // Spoiled before both reads, so that table entries left unset on the stack would show up as
    // 0xA5 instead of happening to be 0.
    SpoilTheStack();
    const ReadResult first = Read(c.file);
    SpoilTheStack();
    const ReadResult second = Read(c.file);
    ASSERT_EQ(first.code, DIBLOAD_OK);
    ASSERT_EQ(second.code, DIBLOAD_OK);
    // Equality alone would also hold if both blocks carried the same leftover pattern; the
    // comparison with zeros further down rules that out.
    EXPECT_EQ(first.block, second.block);
    // Guards the slice below, whose iterators would otherwise run past the end of a short block.
    ASSERT_GE(first.block.size(), 40 + 4 * std::size_t{c.slots});
    const Bytes table(first.block.begin() + 40 + 4 * c.firstBlack, first.block.begin() + 40 + 4 * c.slots);
    EXPECT_EQ(table, Bytes(table.size(), 0)) << "entries the file does not hold are black";
  }
}

TEST_F(BmpReaderTest, ABiClrUsedThatDisagreesWithBfOffBitsKeepsItsValueAndThePixelsStayFound) {
  // 3 entries declared, 8 stored: the table is the first 3, the pixels are
  // where bfOffBits says.
  const Bytes dib = PackedDib({.width = 4, .height = 1, .bits = 8, .clrUsed = 3}, Pattern(32, 3), {0, 1, 2, 1});
  const ReadResult r = Read(BmpFile(dib, 40 + 32));
  ASSERT_EQ(r.code, DIBLOAD_OK);
  EXPECT_EQ(HeaderOf(r.block).biClrUsed, 3u);
  // The header, 3 entries of 4 bytes and one 4-byte row make 56 bytes. The 5 surplus entries, 20
  // bytes in the file, are dropped.
  EXPECT_EQ(r.block.size(), 40 + 12 + 4u);
  EXPECT_EQ(Bytes(r.block.end() - 4, r.block.end()), (Bytes{0, 1, 2, 1}));
}

TEST_F(BmpReaderTest, ABfOffBitsInsideTheHeadersIsNotBelieved) {
  // A single 24-bit pixel, padded from 3 bytes to a row of 4. With an offset of 0 the reader has
  // to take the pixels from right behind the header, so the block comes out equal to the input.
  const Bytes dib = PackedDib({.width = 1, .height = 1, .bits = 24}, {}, {1, 2, 3, 0});
  const ReadResult r = Read(BmpFile(dib, 40, /*offBits=*/0));
  ASSERT_EQ(r.code, DIBLOAD_OK);
  EXPECT_EQ(HeaderOf(r.block).biClrUsed, 0u);
  EXPECT_EQ(r.block, dib);
}

TEST_F(BmpReaderTest, LongerInfoHeadersBecomeTheFortyByteKind) {
  // An 8-bit file with a 124-byte header and biClrUsed 0: the block has the
  // 40-byte header, the 256 entries and the pixels, nothing of the rest.
  Bytes v5 = InfoHeader({.width = 2, .height = 1, .bits = 8, .size = 124});
  // Bytes 40 to 123 become 0xAA. If the block kept any of the longer header, its byte 40 would be
  // 0xAA instead of the first table byte, 5.
  v5.resize(124, 0xAA);
  const Bytes table = Pattern(1024, 5);
  Bytes dib = v5;
  dib.insert(dib.end(), table.begin(), table.end());
  dib.insert(dib.end(), {7, 9, 0, 0});
  const ReadResult r = Read(BmpFile(dib, 124 + 1024));
  ASSERT_EQ(r.code, DIBLOAD_OK);
  const BITMAPINFOHEADER h = HeaderOf(r.block);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biClrUsed, 256u);
  ASSERT_EQ(r.block.size(), 40 + 1024 + 4u);
  EXPECT_EQ(r.block[40], table[0]);
  EXPECT_EQ(Bytes(r.block.end() - 4, r.block.end()), (Bytes{7, 9, 0, 0}));
}

TEST_F(BmpReaderTest, BitFieldMasksLeadTheTable) {
  Bytes masks;
  // Three masks for 5, 6 and 5 bits, each stored as a 4-byte value, just the size of a colour
  // table entry.
  for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put32(masks, m);
  // In a 40-byte header the masks follow it; in a 56-byte one they are in it.
  const Bytes in40 = PackedDib({.width = 2, .height = 1, .bits = 16, .compression = BI_BITFIELDS}, masks, {1, 2, 3, 4});
  Bytes in56 = InfoHeader({.width = 2, .height = 1, .bits = 16, .compression = BI_BITFIELDS, .size = 56});
  in56.insert(in56.end(), masks.begin(), masks.end());
  // The first four zeros are the fourth mask field, which completes the header: 40 + 12 + 4 = 56.
  // The pixel row follows.
  in56.insert(in56.end(), {0, 0, 0, 0, 1, 2, 3, 4});
  for (const auto& [file, name] : {std::pair{BmpFile(in40, 52), "40"}, std::pair{BmpFile(in56, 56), "56"}}) {
    SCOPED_TRACE(name);
    const ReadResult r = Read(file);
    ASSERT_EQ(r.code, DIBLOAD_OK);
    // The masks count as table entries, hence 3 although the file declares no colours. Both files
    // have to give the same bytes from the table on.
    EXPECT_EQ(HeaderOf(r.block).biClrUsed, 3u);
    EXPECT_EQ(Bytes(r.block.begin() + 40, r.block.end()), Bytes({0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0, 1, 2, 3, 4}));
  }
}

TEST_F(BmpReaderTest, OsTwoCoreHeadersAreWidenedToTheWindowsForm) {
  // The 12-byte header has 16-bit fields: width 3, height 1, one plane, 1 bit per pixel.
  Bytes core;
  Put32(core, 12);
  Put16(core, 3);
  Put16(core, 1);
  Put16(core, 1);
  Put16(core, 1);
  // Two colour entries of 3 bytes each, then one padded row. The pixels therefore start at 12 + 2
  // * 3 = 18.
  core.insert(core.end(), {10, 20, 30, 40, 50, 60, 0b10100000, 0, 0, 0});
  const ReadResult r = Read(BmpFile(core, 18));
  ASSERT_EQ(r.code, DIBLOAD_OK);
  const BITMAPINFOHEADER h = HeaderOf(r.block);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 3);
  EXPECT_EQ(h.biHeight, 1);
  EXPECT_EQ(h.biBitCount, 1);
  EXPECT_EQ(h.biClrUsed, 2u);
  // Each 3-byte entry gains a zero fourth byte, so the table grows from 6 to 8 bytes while the row
  // stays as it was.
  EXPECT_EQ(Bytes(r.block.begin() + 40, r.block.end()), (Bytes{10, 20, 30, 0, 40, 50, 60, 0, 0b10100000, 0, 0, 0}));
}

TEST_F(BmpReaderTest, TopDownRowsAreTurnedBottomUp) {
  // Each row is one value repeated and a padding byte, so the order of the rows can be read
  // straight off the block. The negative height marks row 1 as the top one.
  const Bytes dib = PackedDib({.width = 1, .height = -3, .bits = 24}, {}, {1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0});
  const ReadResult r = Read(BmpFile(dib, 40));
  ASSERT_EQ(r.code, DIBLOAD_OK);
  EXPECT_EQ(HeaderOf(r.block).biHeight, 3);
  EXPECT_EQ(Bytes(r.block.begin() + 40, r.block.end()), (Bytes{3, 3, 3, 0, 2, 2, 2, 0, 1, 1, 1, 0}));
}

TEST_F(BmpReaderTest, RunLengthEncodedDataIsCopiedAsStoredUpToTheFileSize) {
  // A run of two pixels of colour 1, end of line, a run of two of colour 0, end of bitmap: four
  // code pairs for a 2 x 2 picture.
  const Bytes rle = {2, 1, 0, 0, 2, 0, 0, 1};
  const Bytes dib = PackedDib({.width = 2, .height = 2, .bits = 8, .compression = BI_RLE8, .clrUsed = 2},
                              ColorTable({0, 0xFFFFFF}), rle);
  Bytes file = BmpFile(dib, 48);
  file.insert(file.end(), {0xEE, 0xEE});  // beyond bfSize: not part of the image
  const ReadResult r = Read(file);
  ASSERT_EQ(r.code, DIBLOAD_OK);
  const BITMAPINFOHEADER h = HeaderOf(r.block);
  EXPECT_EQ(h.biCompression, BI_RLE8);
  // The size is that of the codes, 8 bytes, not of the rows they stand for; the two bytes added to
  // the file are not counted.
  EXPECT_EQ(h.biSizeImage, rle.size());
  EXPECT_EQ(r.block.size(), dib.size()) << "bfSize - 14";
  EXPECT_EQ(Bytes(r.block.begin() + 48, r.block.end()), rle);
}

// The percents are the values the callback has to receive, in order, one for each chunk copied.
struct ProgressCase {
  std::uint32_t blockBytes;
  short targetBits;
  std::vector<int> percents;
};

// An 8-bit RLE file whose block is exactly `blockBytes` long (48 bytes of
// header and table, then end-of-line codes).
Bytes RleFileOfBlockSize(std::uint32_t blockBytes) {
  // Needs a blockBytes of at least 48, or the unsigned subtraction wraps. RLE fits here because
  // its data is kept as stored, so the block can have any length without regard to row padding.
  const Bytes dib = PackedDib({.width = 4, .height = 1, .bits = 8, .compression = BI_RLE8, .clrUsed = 2},
                              ColorTable({0, 0xFFFFFF}), Bytes(blockBytes - 48, 0));
  return BmpFile(dib, 48);
}

TEST_F(BmpReaderTest, ProgressComesAfterEveryChunkOnTheWholeScaleOrItsFirstThird) {
  // Chunks are 30,720 bytes and the header and table count towards them. For 61,441 bytes, 30,720
  // done is 49.99 percent, cut to 49; 61,440 gives 99; the last byte gives 100. With target 4 or 0
  // the same steps are divided by three and cut: 16, 33, 33.
  const ProgressCase cases[] = {
      {30720, 8, {100}},         {30720, 4, {33}},
      {61441, 8, {49, 99, 100}}, {61441, 0, {16, 33, 33}},
      {100000, 24, {30, 61, 92, 100}}, {100000, 4, {10, 20, 30, 33}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.blockBytes << " bytes, target " << c.targetBits);
    // The recorder is shared by all cases, so the calls of the previous one have to go first.
    ProgressRecorder::Reset();
    const ReadResult r = Read(RleFileOfBlockSize(c.blockBytes), c.targetBits, ProgressRecorder::Callback);
    ASSERT_EQ(r.code, DIBLOAD_OK);
    EXPECT_EQ(r.block.size(), c.blockBytes);
    EXPECT_EQ(ProgressRecorder::Calls(), c.percents);
    EXPECT_EQ(r.continueFlag, 1);
  }
}

TEST_F(BmpReaderTest, TheScaleDependsOnTheDepthsAsARuleOfItsOwn) {
  // The arguments are bytes done, bytes in total, source depth and target depth.
  const auto BmpProgressPercent = readers::ReadingPercent;
  EXPECT_EQ(BmpProgressPercent(1, 1, 8, 4), 33) << "8 to 4 bits: a reduction follows";
  EXPECT_EQ(BmpProgressPercent(1, 1, 4, 8), 100) << "4 to 8 bits: nothing follows";
  // A lower target does not by itself bring in the one-third scale: 24 to 1 bit stays on the whole
  // scale, while 8 to 4 does not.
  EXPECT_EQ(BmpProgressPercent(1, 1, 24, 1), 100);
  EXPECT_EQ(BmpProgressPercent(1, 1, 8, 8), 100);
  // Target 0 gives a third whatever the source depth.
  for (int bits : {1, 4, 8, 16, 24, 32}) EXPECT_EQ(BmpProgressPercent(1, 1, static_cast<short>(bits), 0), 33) << bits;
  // Huge blocks: no overflow, and the percentage never falls.
  int last = 0;
  // Multiplied by 100 this is 4,000,000,000, beyond a signed 32-bit integer. The check after the
  // loop, with 0x7FFFFFFF, goes beyond an unsigned one too.
  const std::uint64_t size = 40000000;
  // The bound lies one chunk past the size so that the last, partial chunk gets its turn; min()
  // then cuts it to the size and the percentage ends at 100.
  for (std::uint64_t done = readers::kBmpChunkBytes; done < size + readers::kBmpChunkBytes; done += readers::kBmpChunkBytes) {
    const int percent = BmpProgressPercent(std::min(done, size), size, 24, 24);
    EXPECT_GE(percent, last);
    EXPECT_LE(percent, 100);
    last = percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(BmpProgressPercent(0x7FFFFFFF, 0x7FFFFFFF, 24, 24), 100);
}

TEST_F(BmpReaderTest, StoppingAtTheFirstCallKeepsTheFirstChunkAndZeroAfterIt) {
  // 100 pixels of 24 bits fill exactly 300 bytes, so rows have no padding, and the block of 60,040
  // bytes spans two chunks.
  const Bytes pixels = Pattern(300 * 200, 3);
  const Bytes dib = PackedDib({.width = 100, .height = 200, .bits = 24}, {}, pixels);
  // The recorder answers the first call with 0, which asks the reader to stop.
  ProgressRecorder::Reset({0});
  const ReadResult r = Read(BmpFile(dib, 40), 24, ProgressRecorder::Callback);
  // Stopping is not an error: the code stays DIBLOAD_OK, the block keeps its full size, and the
  // caller learns of the stop from the flag being 0.
  ASSERT_EQ(r.code, DIBLOAD_OK);
  EXPECT_EQ(r.continueFlag, 0);
  EXPECT_EQ(ProgressRecorder::Calls().size(), 1u);
  ASSERT_EQ(r.block.size(), dib.size());
  // The first chunk begins with the header, so a stopped picture still has a complete header.
  EXPECT_TRUE(std::equal(r.block.begin(), r.block.begin() + readers::kBmpChunkBytes, dib.begin()));
  EXPECT_TRUE(std::all_of(r.block.begin() + readers::kBmpChunkBytes, r.block.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(BmpReaderTest, WithoutProgressTheCopyRunsToTheEndAndTheFlagIsLeftAlone) {
  const Bytes dib = PackedDib({.width = 100, .height = 200, .bits = 24}, {}, Pattern(60000));
  // A flag of 7 is neither of the usual 0 and 1, so any write by the reader would show.
  const ReadResult r = Read(BmpFile(dib, 40), 24, nullptr, 7);
  ASSERT_EQ(r.code, DIBLOAD_OK);
  EXPECT_EQ(r.continueFlag, 7);
  EXPECT_EQ(r.block, dib);
}

TEST_F(BmpReaderTest, ACutShortFileKeepsZerosWhereItsBytesWouldBe) {
  const Bytes dib = PackedDib({.width = 4, .height = 4, .bits = 8, .clrUsed = 2}, ColorTable({0, 0xFFFFFF}), Pattern(16, 1));
  Bytes file = BmpFile(dib, 48);
  // The file header still states the full size. Ten of 16 bytes is more than half, which is enough
  // to load; the bad inputs below include the same picture size with 7 of 16, which is refused.
  file.resize(file.size() - 6);  // 10 of 16 pixel bytes remain
  const ReadResult r = Read(file);
  ASSERT_EQ(r.code, DIBLOAD_OK);
  ASSERT_EQ(r.block.size(), dib.size());
  // Pixels begin at 40 + 2 * 4 = 48, so the 10 bytes that are there end at 58.
  EXPECT_TRUE(std::equal(r.block.begin() + 48, r.block.begin() + 58, dib.begin() + 48));
  EXPECT_EQ(Bytes(r.block.begin() + 58, r.block.end()), Bytes(6, 0));
}

struct BadInputCase {
  const char* name;
  Bytes file;
};

std::vector<BadInputCase> BadInputs() {
  const Bytes gray = ColorTable({0, 0xFFFFFF});
  const Bytes good = BmpFile(PackedDib({.width = 4, .height = 4, .bits = 8, .clrUsed = 2}, gray, Bytes(16, 1)), 48);
  // Builds a file with a two-entry table and the pixels at 48. Most cases differ from the loadable
  // 4 x 4 picture in a single respect, so a refusal can be put down to that.
  auto withHeader = [&](HeaderFields f, Bytes pixels = Bytes(16, 1)) { return BmpFile(PackedDib(f, gray, pixels), 48); };
  Bytes mb = good;
  std::swap(mb[0], mb[1]);
  Bytes halfGone = good;
  // Leaves 7 of the 16 pixel bytes, one short of half.
  halfGone.resize(good.size() - 9);
  return {
      {"M then B", mb},
      {"empty", {}},
      {"only B and M", {'B', 'M'}},
      {"a file header only", Bytes(good.begin(), good.begin() + 14)},
      {"an info header cut short", Bytes(good.begin(), good.begin() + 30)},
      {"header size 8", [&] { Bytes f = good; f[14] = 8; return f; }()},
      {"2 bits per pixel", withHeader({.width = 4, .height = 4, .bits = 2, .clrUsed = 2})},
      {"0 bits per pixel", withHeader({.width = 4, .height = 4, .bits = 0, .clrUsed = 2})},
      {"30000 bits per pixel", withHeader({.width = 4, .height = 4, .bits = 30000, .clrUsed = 2})},
      {"negative width", withHeader({.width = -4, .height = 4, .bits = 8, .clrUsed = 2})},
      {"zero height", withHeader({.width = 4, .height = 0, .bits = 8, .clrUsed = 2})},
      {"JPEG compression", withHeader({.width = 4, .height = 4, .bits = 8, .compression = 4, .clrUsed = 2})},
      {"RLE8 at 4 bits", withHeader({.width = 4, .height = 4, .bits = 4, .compression = BI_RLE8, .clrUsed = 2}, {0, 1})},
      {"top-down RLE", withHeader({.width = 4, .height = -4, .bits = 8, .compression = BI_RLE8, .clrUsed = 2}, {0, 1})},
      {"RLE runs past the row", withHeader({.width = 4, .height = 4, .bits = 8, .compression = BI_RLE8, .clrUsed = 2}, {5, 1, 0, 1})},
      {"RLE without data", withHeader({.width = 4, .height = 4, .bits = 8, .compression = BI_RLE8, .clrUsed = 2}, {})},
      {"a bit-field mask of nothing", [] {
         Bytes masks;
         // The green mask is 0, so that channel would have no bits to read.
         for (std::uint32_t m : {0xF800u, 0u, 0x001Fu}) Put32(masks, m);
         return BmpFile(PackedDib({.width = 2, .height = 1, .bits = 16, .compression = BI_BITFIELDS}, masks, Bytes(4, 0)), 52);
       }()},
      {"a bit-field mask with a gap", [] {
         Bytes masks;
         for (std::uint32_t m : {0xF800u, 0x07E0u, 0x0011u}) Put32(masks, m);  // blue: bits 0 and 4
         return BmpFile(PackedDib({.width = 2, .height = 1, .bits = 16, .compression = BI_BITFIELDS}, masks, Bytes(4, 0)), 52);
       }()},
      {"bit fields at 8 bits", withHeader({.width = 4, .height = 4, .bits = 8, .compression = BI_BITFIELDS, .clrUsed = 2})},
      {"less than half of the pixels", halfGone},
  };
}

TEST_F(BmpReaderTest, InputThatIsNotALoadableBmpGivesMinusNinetyAndAllocatesNoBlock) {
  for (const auto& c : BadInputs()) {
    SCOPED_TRACE(c.name);
    // Taken before the read and compared after it, so whatever the reader allocated on its way to
    // refusing the file has to be gone again.
    const auto before = dibload::testing::Live();
    EXPECT_EQ(Read(c.file).code, DIBLOAD_E_NOT_BMP);
    EXPECT_EQ(dibload::testing::Live(), before);
  }
}

// The bound rule that every reader shares: a side beyond 32,767 or more
// than 2^29 pixels is too large (-86) whatever the data, and nothing of the
// picture's size is allocated.
TEST_F(BmpReaderTest, APictureBeyondTheAbsoluteBoundIsTooLargeToHold) {
  // Stores each pixel byte the header promises, so a refusal can come from the dimensions but not
  // from missing data.
  const auto whole = [](std::int32_t width, std::int32_t height, unsigned bits) {
    const std::uint64_t stride = (std::uint64_t(width) * bits + 31) / 32 * 4;
    return BmpFile(PackedDib({.width = width, .height = height, .bits = bits, .clrUsed = bits <= 8 ? 2u : 0u},
                             bits <= 8 ? ColorTable({0, 0xFFFFFF}) : Bytes{}, Bytes(static_cast<std::size_t>(stride * std::uint64_t(height)), 7)),
                   bits <= 8 ? 48 : 40);
  };
  // The first two break the limit on a side and the third both limits. In the last, both sides are
  // allowed but 900,000,000 pixels exceed 2^29 = 536,870,912.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"40,000 x 1, every byte there", whole(40000, 1, 24)},
      {"1 x 40,000, every byte there", whole(1, 40000, 8)},
      {"2^31 - 1 squared in a few bytes", BmpFile(PackedDib({.width = 0x7FFFFFFF, .height = 0x7FFFFFFF, .bits = 24}, {}, Bytes(8, 0)), 40)},
      {"30,000 x 30,000 run lengths", BmpFile(PackedDib({.width = 30000, .height = 30000, .bits = 8, .compression = BI_RLE8, .clrUsed = 2},
                                                        ColorTable({0, 0xFFFFFF}), Bytes{0, 1}), 48)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dibload::testing::Live();
    // The tiny files also lack most of their pixels, yet the answer is not DIBLOAD_E_NOT_BMP: the
    // bound takes precedence over the check for missing data.
    EXPECT_EQ(Read(c.file).code, DIBLOAD_E_NO_IMAGE_MEMORY);
    EXPECT_EQ(dibload::testing::Live(), before);
  }
  EXPECT_EQ(Read(whole(32767, 1, 24)).code, DIBLOAD_OK) << "the greatest side loads";
}

// Run-length data may make plain rows of 1,024 times its bytes, or 64 MiB
// whatever it holds: a 10,000 x 10,000 picture (100,000,000 bytes of rows)
// needs 97,657 bytes of codes; one byte fewer is too large.
TEST_F(BmpReaderTest, RunLengthDataCanMakeOnlySoManyPlainRows) {
  const auto codes = [](std::size_t bytes) {
    return BmpFile(PackedDib({.width = 10000, .height = 10000, .bits = 8, .compression = BI_RLE8, .clrUsed = 2},
                             ColorTable({0, 0xFFFFFF}), Bytes(bytes, 0)), 48);  // end-of-line codes
  };
  // 97,656 * 1,024 = 99,999,744, which is 256 short of the 100,000,000 bytes of rows; one more
  // byte of codes gives 100,000,768. The picture is above 64 MiB, so the floor does not help it.
  EXPECT_EQ(Read(codes(97656)).code, DIBLOAD_E_NO_IMAGE_MEMORY);
  const ReadResult r = Read(codes(97657));
  EXPECT_EQ(r.code, DIBLOAD_OK);
  EXPECT_EQ(r.block.size(), 48u + 97657u) << "the codes as stored";
  // Two bytes times 1,024 would allow just 2,048 bytes of rows, so this loads by the 64 MiB floor
  // alone.
  const Bytes small = BmpFile(PackedDib({.width = 4096, .height = 4096, .bits = 8, .compression = BI_RLE8, .clrUsed = 2},
                                        ColorTable({0, 0xFFFFFF}), Bytes{0, 1}), 48);
  EXPECT_EQ(Read(small).code, DIBLOAD_OK) << "16 MiB of rows from 2 bytes: under the floor";
}

// The peak resident size of the process, in bytes.
std::uint64_t PeakResident() {
  // Linux gives ru_maxrss in KiB, hence the factor. It is a high-water mark that does not fall
  // when memory is freed, so a brief second copy still shows.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::uint64_t(usage.ru_maxrss) * 1024;
}

// A stream holds its pixels once: plain rows held until half of them has
// arrived and then read straight into the block (once the held bytes and
// the block were both whole, twice the picture). The reader on a FIFO that
// carries a 48 MB picture and then bytes without end, in a child whose peak
// resident size is its own.
TEST_F(BmpReaderTest, AStreamHoldsItsPixelsOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine are no measure of the reader's";
#endif
  constexpr std::int32_t kSide = 4000;
  // 48,000,000 bytes; rows of 12,000 bytes need no padding. The first factor is widened so that
  // the product is formed in 64 bits.
  constexpr std::uint64_t kPixelBytes = std::uint64_t{kSide} * kSide * 3;
  const Bytes file = BmpFile(PackedDib({.width = kSide, .height = kSide, .bits = 24}, {}, Bytes(kPixelBytes, 0x5A)), 40);
  // The process id keeps test runs going on side by side apart, and a leftover of the same name is
  // removed because mkfifo fails on an existing path.
  const auto fifo = std::filesystem::path(::testing::TempDir()) / ("bmp_stream_" + std::to_string(getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.string().c_str(), 0600), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Once the reader closes its end, a write would raise SIGPIPE and kill the child. Ignored, the
    // signal becomes a failed write, which ends the writer's loops.
    std::signal(SIGPIPE, SIG_IGN);
    // Has to be a second thread: opening a FIFO for writing waits for a reader, and the pipe
    // buffer is far smaller than the picture, so both ends must run at once.
    std::thread writer([&] {
      const int out = open(fifo.string().c_str(), O_WRONLY);
      for (std::size_t sent = 0; out >= 0 && sent < file.size();) {
        // A write to a pipe may take less than it was offered, so the loop goes on from what was
        // accepted.
        const ssize_t n = write(out, file.data() + sent, file.size() - sent);
        if (n <= 0) break;
        sent += std::size_t(n);
      }
      // With no end of file in sight, the reader has to stop by itself once it has its picture.
      // The filler differs from the 0x5A of the pixels.
      const Bytes filler(1 << 16, 0xFF);
      while (out >= 0 && write(out, filler.data(), filler.size()) > 0) {
      }
      if (out >= 0) close(out);
    });
    // The baseline covers what the child already holds, including pages inherited from the parent,
    // so the difference is the growth during the read.
    const std::uint64_t before = PeakResident();
    short sourceBits = 0, continueFlag = 1;
    void* block = nullptr;
    const short code = readers::ReadBmpImage(fifo.string().c_str(), nullptr, 0, 0, &sourceBits, &block, 24, &continueFlag, nullptr);
    const std::uint64_t grown = PeakResident() - before;
    // Looks at the last byte of the last row, which is 0x5A just when the pixels arrived to the
    // end. The peak is already taken by then.
    const bool rowsThere = code == DIBLOAD_OK && static_cast<std::uint8_t*>(block)[40 + kPixelBytes - 1] == 0x5A;
    // Returns once a write fails, which needs the reader to have closed its end of the FIFO.
    writer.join();
    // The limit is 60,000,000 bytes: one copy of the picture fits with 12,000,000 to spare, two
    // copies (96,000,000) do not. _exit leaves out the exit handlers and stream flushing that
    // belong to the parent's test run.
    _exit(!rowsThere ? 2 : grown < kPixelBytes * 5 / 4 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::filesystem::remove(fifo);
  // The exit status means something only after a normal exit; a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not loaded; 3: the peak grew by 5/4 of the picture or more";
}

}  // namespace
}  // namespace dibload::test
