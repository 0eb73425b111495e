// The loads of any image against each format's own entry point, the bytes
// of no format, the DIB loads against the bitmap loads, and the loads with
// options.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "dib/dib_block.h"
#include "resources/message_table.h"
#include "tests/support/fifo_feed.h"
#include "tests/support/jpeg_support.h"
#include "tests/support/progress_recorder.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

using dibload::testing::MessageBoxRecord;

std::filesystem::path CorpusPath(const CorpusEntry& entry) { return DataDir() / "corpus" / entry.file; }

// The entry point of the format that a corpus file is named for.
struct EntryPoints {
  // The two shorts ahead of the outputs mean different things in the two members: here they are
  // the target depth and the quantization option, in `memory` the depth and the scale. The last
  // short is the show-errors flag in both.
  short(DIBLOAD_STDCALL* file)(const char*, short, short, HBITMAP*, HPALETTE*, ProgressCallback, short);
  // A std::function, because the adapters made below may carry the loader they call. The
  // quantization option is no parameter: the adapters pass 1, which is also what the corpus test
  // gives the any-image loads, and the two must stay equal for the comparison to hold.
  std::function<short(const Bytes&, short, short, HBITMAP*, HPALETTE*, ProgressCallback, short)> memory;
};

EntryPoints EntryPointsFor(const std::filesystem::path& path) {
  auto plain = [](auto load) {
    // The unnamed short is the scale, dropped because the BMP, PNG and GIF memory loads have no
    // such argument. The literal 1 in the call is the quantization option.
    return [load](const Bytes& b, short bits, short, HBITMAP* bm, HPALETTE* pal, ProgressCallback p, short show) {
      return load(b.data(), static_cast<DWORD>(b.size()), bits, 1, bm, pal, p, show);
    };
  };
  const std::string extension = path.extension().string();
  if (extension == ".bmp") return {LoadBmpFile, plain(LoadBmpMemory)};
  if (extension == ".png") return {LoadPngFile, plain(LoadPngMemory)};
  if (extension == ".gif") return {LoadGifFile, plain(LoadGifMemory)};
  return {LoadJpegFile, [](const Bytes& b, short bits, short scale, HBITMAP* bm, HPALETTE* pal, ProgressCallback p,
                           short show) {
            return LoadJpegMemory(b.data(), static_cast<DWORD>(b.size()), bits, scale, 1, bm, pal, p, show);
          }};
}

std::vector<PALETTEENTRY> EntriesOf(HPALETTE palette) {
  WORD count = 0;
  // For a palette GetObject stores the number of entries as one 16-bit WORD and returns 2, the
  // bytes written; another answer means that the handle is no palette. Null or a failure gives an
  // empty list, so callers need no check of their own.
  if (palette == nullptr || GetObjectA(palette, sizeof count, &count) != 2) return {};
  std::vector<PALETTEENTRY> entries(count);
  GetPaletteEntries(palette, 0, count, entries.data());
  return entries;
}

// Everything a load shows its caller.
struct Observed {
  short code = 0;
  Rgb picture;
  std::vector<std::uint32_t> palette;
  std::vector<int> progress;
  std::vector<std::string> boxes;
  // Compares the members one by one, so a field added to the structure joins every comparison of
  // two loads without further code.
  bool operator==(const Observed&) const = default;
};

// Runs one load with fresh recorders and the show-errors flag at 1, then gathers what came of it.
// The progress calls and the boxes are recorded outside the returned object, so two observations
// must not overlap: each has to copy its records before the next one resets them.
Observed Observe(const std::function<short(HBITMAP*, HPALETTE*, ProgressCallback, short)>& load) {
  ProgressRecorder::Reset();
  dibload::testing::RecordMessageBoxes(true);
  Observed o;
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  o.code = load(&bitmap, &palette, ProgressRecorder::Callback, 1);
  if (bitmap != nullptr) o.picture = ReadBack24(bitmap);
  // Packs an entry as 0x00RRGGBB and leaves out peFlags, so only colours are compared: red 1,
  // green 2, blue 3 becomes 0x010203.
  for (const PALETTEENTRY& e : EntriesOf(palette)) o.palette.push_back(e.peRed << 16 | e.peGreen << 8 | e.peBlue);
  o.progress = ProgressRecorder::Calls();
  for (const MessageBoxRecord& box : Boxes()) o.boxes.push_back(box.caption + ": " + box.text);
  // The picture and the entries are copies by now, so the handles can go. After a failed load both
  // may be null, for which DeleteObject only returns FALSE.
  DeleteObject(bitmap);
  DeleteObject(palette);
  return o;
}

class AnyImageTest : public LeakCheckedTest {};

// Both tests that walk the corpus use this list, and each ends by demanding a minimum number of
// comparisons; taking a family out lowers both counts.
const char* const kFamilies[] = {"bmp", "png", "jpeg", "gif", "photo"};

TEST_F(AnyImageTest, EveryCorpusFileTakesTheRoadOfItsFormatsEntryPoint) {
  int compared = 0;
  for (const char* family : kFamilies) {
    for (const CorpusEntry& entry : Corpus(family)) {
      SCOPED_TRACE(entry.file);
      const auto path = CorpusPath(entry);
      const Bytes bytes = ReadFileBytes(path);
      const EntryPoints own = EntryPointsFor(path);
      // The corpus may hold files whose first bytes match no format. For those the any-image loads
      // must answer with the unknown-format code, and the format's own loader is not asked, since
      // it may well answer with a code of its own.
      const bool known = DetectImageFormat(bytes.data(), static_cast<DWORD>(bytes.size())) != DIBLOAD_FORMAT_UNKNOWN;
      // At 8 bits with diffusion: the reader's road and the conversion's.
      for (short bits : {short{8}}) {
        const Observed anyFile = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
          return LoadImageFile(path.string().c_str(), bits, 1, b, p, progress, show);
        });
        // The memory load is given a scale of 2 where the file load has no such argument. For a
        // JPEG the own entry point gets the same 2; for the other formats the adapter drops it, so
        // equality also shows that the scale changes nothing there.
        const Observed anyMemory = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
          return LoadImageMemory(bytes.data(), static_cast<DWORD>(bytes.size()), bits, 2, 1, b, p, progress, show);
        });
        if (!known) {
          EXPECT_EQ(anyFile.code, DIBLOAD_E_UNKNOWN_FORMAT);
          EXPECT_EQ(anyMemory.code, DIBLOAD_E_UNKNOWN_FORMAT);
          continue;
        }
        const Observed ownFile = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
          return own.file(path.string().c_str(), bits, 1, b, p, progress, show);
        });
        const Observed ownMemory = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
          return own.memory(bytes, bits, 2, b, p, progress, show);
        });
        // One comparison covers the code, the pixels, the palette, the sequence of percentages and
        // the boxes with their captions, so a load that gives the right picture but reports
        // progress differently fails here.
        EXPECT_EQ(anyFile, ownFile) << "file, " << bits << " bits";
        EXPECT_EQ(anyMemory, ownMemory) << "memory, " << bits << " bits";
        ++compared;
      }
    }
  }
  // Guards against a test that passes because it compared nothing: a corpus that is absent, or
  // detection that knows no file, would skip every comparison above.
  EXPECT_GT(compared, 300);
}

// The bytes of no format: nothing read, one box, the outputs untouched.
TEST_F(AnyImageTest, BytesOfNoFormatGiveTheUnknownFormatCodeShownOnce) {
  // Message ids are the codes read as unsigned 16-bit numbers, so a negative code needs the cast
  // before the lookup: -86, for example, becomes 65536 - 86 = 65450.
  const std::string message = resources::FindMessage(static_cast<std::uint16_t>(DIBLOAD_E_UNKNOWN_FORMAT));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "This is a line of text, not an image.\n"},
      {"BMP cut to one byte", "B"},
      {"JPEG cut to its start-of-image", "\xFF\xD8"},
      {"PNG signature cut short", "\x89PN"},
      {"GIF signature cut short", "GIF"},
      {"TIFF", std::string("II*\0\x08\0\0\0", 8)},
      {"RIFF", "RIFF\x24\0\0\0WEBPVP8 "},
  };
  const auto file = std::filesystem::temp_directory_path() / "dibload_any_image_unknown";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes(c.bytes.begin(), c.bytes.end());
    WriteFileBytes(file, bytes);
    EXPECT_EQ(DetectImageFormat(bytes.data(), static_cast<DWORD>(bytes.size())), DIBLOAD_FORMAT_UNKNOWN);
    // A value that is neither null nor a real handle: with it the test can tell an output left
    // alone from one that was set to null on failure. It is only compared, never used as a bitmap.
    HBITMAP const untouched = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});
    // Pass 0 goes through the file just written, pass 1 through the same bytes in memory, with the
    // same expectations for both.
    for (int memory = 0; memory < 2; ++memory) {
      dibload::testing::RecordMessageBoxes(true);
      HBITMAP bitmap = untouched;
      HPALETTE palette = nullptr;
      HGLOBAL dib = nullptr;
      // For the empty case the memory load gets a null pointer with size 0, and must still answer
      // with the unknown-format code rather than one for a bad argument.
      const short code =
          memory ? LoadImageMemory(bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()), 24, 1, 0,
                                   &bitmap, &palette, nullptr, 1)
                 : LoadImageFile(file.string().c_str(), 24, 0, &bitmap, &palette, nullptr, 1);
      EXPECT_EQ(code, DIBLOAD_E_UNKNOWN_FORMAT) << memory;
      EXPECT_EQ(bitmap, untouched);
      EXPECT_EQ(palette, nullptr);
      // Taken before the DIB loads below, which run with the show-errors flag at 0, so the count
      // belongs to the bitmap load alone. The size is asserted, not just expected, because the
      // next line reads the first box.
      const auto boxes = Boxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, message);
      const short dibCode = memory ? LoadImageDibMemory(bytes.data(), static_cast<DWORD>(bytes.size()), 24, 1, 0,
                                                        nullptr, &dib, nullptr, 0)
                                   : LoadImageDibFile(file.string().c_str(), 24, 0, nullptr, &dib, nullptr, 0);
      EXPECT_EQ(dibCode, DIBLOAD_E_UNKNOWN_FORMAT);
      EXPECT_EQ(dib, nullptr);
      DibloadImageFacts facts{};
      // The facts structure carries its own size, which the caller fills in before the call, as
      // with the load options.
      facts.size = sizeof facts;
      EXPECT_EQ(memory ? ReadImageFactsMemory(bytes.data(), static_cast<DWORD>(bytes.size()), &facts)
                       : ReadImageFactsFile(file.string().c_str(), &facts),
                DIBLOAD_E_UNKNOWN_FORMAT);
    }
  }
  std::filesystem::remove(file);
}

TEST_F(AnyImageTest, NullOutputsAndAMissingFileFailAsTheEntryPointsDo) {
  const Bytes bmp = ReadFileBytes(DataDir() / "corpus/bmp/pal8w125.bmp");
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  EXPECT_EQ(LoadImageMemory(bmp.data(), static_cast<DWORD>(bmp.size()), 24, 1, 0, nullptr, &palette, nullptr, 0),
            DIBLOAD_E_NO_OUTPUT);
  // Both things are wrong here, the null output and the missing file. The expected code shows that
  // the outputs are checked before the file is opened.
  EXPECT_EQ(LoadImageFile("/no/such/file.bmp", 24, 0, nullptr, &palette, nullptr, 0), DIBLOAD_E_NO_OUTPUT);
  EXPECT_EQ(LoadImageMemory(bmp.data(), static_cast<DWORD>(bmp.size()), 24, 1, 0, &bitmap, nullptr, nullptr, 0),
            DIBLOAD_E_NO_OUTPUT);
  EXPECT_EQ(LoadImageDibMemory(bmp.data(), static_cast<DWORD>(bmp.size()), 24, 1, 0, nullptr, nullptr, nullptr, 0),
            DIBLOAD_E_NO_OUTPUT);
  dibload::testing::RecordMessageBoxes(true);
  EXPECT_EQ(LoadImageFile("/no/such/file.bmp", 24, 0, &bitmap, &palette, nullptr, 1), DIBLOAD_E_CANNOT_OPEN);
  // A directory exists but holds no image data; it must give the same code as a name that does not
  // exist, not the unknown-format code.
  EXPECT_EQ(LoadImageFile(DataDir().string().c_str(), 24, 0, &bitmap, &palette, nullptr, 1), DIBLOAD_E_CANNOT_OPEN);
  HGLOBAL dib = nullptr;
  EXPECT_EQ(LoadImageDibFile("/no/such/file.bmp", 24, 0, nullptr, &dib, nullptr, 1), DIBLOAD_E_CANNOT_OPEN);
  // Three calls since the recorder was started had the show-errors flag at 1: the missing file,
  // the directory and the missing file as a DIB. Each must have shown exactly one box.
  EXPECT_EQ(Boxes().size(), 3u);
}

// A pipe's first bytes cannot be read twice: it is held and loaded whole.
TEST_F(AnyImageTest, APipeLoadsAsTheFileItCarries) {
  for (const char* name : {"bmp/pal8w125.bmp", "png/basn3p08.png", "jpeg/testorig.jpg", "gif/gen_gct16_bird.gif"}) {
    SCOPED_TRACE(name);
    const Bytes file = ReadFileBytes(DataDir() / "corpus" / name);
    FifoFeed fifo("dibload_any_image_fifo", file);
    ASSERT_TRUE(fifo.Made());
    // Loading at 8 bits takes the data through the colour reduction as well. As the whole
    // observation is compared, the pipe must also give the same progress percentages as the file,
    // not only the same picture.
    const Observed piped = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
      return LoadImageFile(fifo.Name().c_str(), 8, 1, b, p, progress, show);
    });
    fifo.Finish();
    const Observed direct = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
      return LoadImageFile((DataDir() / "corpus" / name).string().c_str(), 8, 1, b, p, progress, show);
    });
    // Needed beside the comparison: two loads that failed in the same way would be equal too.
    EXPECT_EQ(piped.code, DIBLOAD_OK);
    EXPECT_EQ(piped, direct);
  }
}

// ---- The DIB loads ----------------------------------------------------------

// The colour of pixel x of a row at a depth of at most 8 bits (black for an
// index past the table's `count` entries, as a bitmap shows it), or the
// 24-bit pixel itself.
std::uint32_t ColourAt(const std::uint8_t* row, int x, unsigned bits, const std::uint8_t* table, std::uint32_t count) {
  unsigned index = 0;
  switch (bits) {
    // The leftmost pixel is the highest bit of its byte: pixel 10 is in byte 1, shifted down by 7
    // - 2 = 5.
    case 1: index = (row[x / 8] >> (7 - x % 8)) & 1; break;
    // Two pixels share a byte, the even one in the high half: pixel 2 is the upper four bits of
    // byte 1, pixel 3 the lower four.
    case 4: index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 15; break;
    case 8: index = row[x]; break;
    // Pixels are stored blue, green, red; the result is put together as 0x00RRGGBB, the same form
    // that the table lookup gives, so that both can be compared directly.
    default: return std::uint32_t{row[3 * x + 2]} << 16 | row[3 * x + 1] << 8 | row[3 * x];
  }
  // Comes before the table is read: an 8-bit index can be up to 255 while the table may hold fewer
  // entries, and what follows the table in the block is pixel data.
  if (index >= count) return 0;
  return std::uint32_t{table[4 * index + 2]} << 16 | table[4 * index + 1] << 8 | table[4 * index];
}

// The block of a DIB load against the bitmap and palette of a bitmap load,
// read back through GetDIBits at the block's depth with that palette selected:
// the same size and depth, the palette the block's colour table, and the same
// pixel bytes. Where a table holds a colour twice, GetDIBits answers with the
// first of them: such bytes must then name the same colour.
void ExpectSamePicture(HGLOBAL dib, HBITMAP bitmap, HPALETTE palette) {
  // The lock has to last for the whole function, because `table` and `pixels` point into the
  // block. It is a local object, so a failed assertion that returns early ends it as well.
  dib::LockedBlock locked(dib);
  ASSERT_TRUE(locked);
  const BITMAPINFOHEADER h = dib::ReadHeader(locked.data());
  // The header is checked against the block's real size before anything is measured or read from
  // it; the offsets used further down rely on this check.
  ASSERT_TRUE(dib::IsPlainDib(h, locked.size()));
  const auto g = dib::MeasureDib(h);
  ASSERT_TRUE(g);
  BITMAP record{};
  ASSERT_EQ(GetObjectA(bitmap, sizeof record, &record), static_cast<int>(sizeof record));
  EXPECT_EQ(record.bmWidth, h.biWidth);
  EXPECT_EQ(record.bmHeight, h.biHeight);
  const std::uint8_t* table = locked.data() + dib::kHeaderSize;
  const auto entries = EntriesOf(palette);
  // A count is demanded only at 8 bits or fewer, where the block has a colour table. At 24 bits
  // the size is compared with itself and so passes.
  ASSERT_EQ(entries.size(), g->bits <= 8 ? g->colorCount : entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].peRed, table[4 * i + 2]);
    EXPECT_EQ(entries[i].peGreen, table[4 * i + 1]);
    EXPECT_EQ(entries[i].peBlue, table[4 * i]);
  }

  // GetDIBits writes the colour table behind the header at 8 bits or fewer, so the buffer has room
  // for the largest one: 40 + 256 x 4 = 1064 bytes.
  std::vector<std::uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
  auto* bmi = reinterpret_cast<BITMAPINFO*>(info.data());
  // The block's own size and depth are asked for, with the height as it stands in the header, so
  // the rows arrive in the same order and with the same stride as the block's and can be compared
  // byte for byte.
  bmi->bmiHeader = {40, h.biWidth, h.biHeight, 1, h.biBitCount, BI_RGB, 0, 0, 0, 0, 0};
  Bytes rows(g->pixelBytes);
  HDC dc = GetDC(nullptr);
  HPALETTE previous = palette != nullptr ? SelectPalette(dc, palette, 0) : nullptr;
  const int lines = GetDIBits(dc, bitmap, 0, static_cast<UINT>(h.biHeight), rows.data(), bmi, DIB_RGB_COLORS);
  // The palette is taken out of the DC before the DC is released, since the caller goes on to
  // delete it and a palette should not be selected anywhere at that point.
  if (previous != nullptr) SelectPalette(dc, previous, 0);
  ReleaseDC(nullptr, dc);
  ASSERT_EQ(lines, h.biHeight);
  const std::uint8_t* pixels = locked.data() + g->pixelOffset;
  // The quick way out: identical bytes need no look at single pixels. When they differ, the loop
  // below decides by colour, which also passes over differences in the padding at the end of a
  // row.
  if (std::equal(rows.begin(), rows.end(), pixels)) return;
  for (std::uint32_t y = 0; y < g->height; ++y) {
    const std::uint8_t* ours = pixels + std::size_t{y} * g->stride;
    const std::uint8_t* theirs = rows.data() + std::size_t{y} * g->stride;
    for (std::uint32_t x = 0; x < g->width; ++x) {
      // Both sides are looked up in the block's table. That is sound because the table was
      // compared with the bitmap's palette above. With entries 2 and 7 of the same colour, an
      // index of 7 here and 2 from GetDIBits count as equal.
      ASSERT_EQ(ColourAt(ours, static_cast<int>(x), g->bits, table, g->colorCount),
                ColourAt(theirs, static_cast<int>(x), g->bits, table, g->colorCount))
          << "pixel " << x << " of stored row " << y;
    }
  }
}

TEST_F(AnyImageTest, TheDibLoadsHandBackTheBlockThatTheBitmapLoadsMakeTheirBitmapOf) {
  int compared = 0;
  for (const char* family : kFamilies) {
    for (const CorpusEntry& entry : Corpus(family)) {
      SCOPED_TRACE(entry.file);
      const Bytes bytes = ReadFileBytes(CorpusPath(entry));
      // Each file is loaded at every one of these depths, so one file can add up to five to the
      // count that is checked at the end.
      for (short bits : {short{1}, short{4}, short{8}, short{24}, short{0}}) {
        SCOPED_TRACE(bits);
        HBITMAP bitmap = nullptr;
        HPALETTE palette = nullptr;
        ProgressRecorder::Reset();
        const short bitmapCode = LoadImageMemory(bytes.data(), static_cast<DWORD>(bytes.size()), bits, 1, 1, &bitmap,
                                                 &palette, ProgressRecorder::Callback, 0);
        const auto bitmapProgress = ProgressRecorder::Calls();
        // Taken after the bitmap load, so its bitmap and palette are already in the count. Any
        // rise in GDI objects after this point comes from the DIB load, which is to make none.
        const auto live = dibload::testing::Live();
        HGLOBAL dib = nullptr;
        ProgressRecorder::Reset();
        const short dibCode = LoadImageDibMemory(bytes.data(), static_cast<DWORD>(bytes.size()), bits, 1, 1, nullptr,
                                                 &dib, ProgressRecorder::Callback, 0);
        EXPECT_EQ(dibCode, bitmapCode);
        EXPECT_EQ(ProgressRecorder::Calls(), bitmapProgress);
        EXPECT_EQ(dibload::testing::Live().gdiObjects, live.gdiObjects) << "the DIB load made a GDI object";
        if (bitmapCode == DIBLOAD_OK) {
          ASSERT_NE(dib, nullptr);
          // The caller gets a block with no lock outstanding. This must be asked before
          // ExpectSamePicture, which locks the block itself.
          EXPECT_EQ(dibload::testing::LockCount(dib), 0u) << "handed back locked";
          ExpectSamePicture(dib, bitmap, palette);
          ++compared;
        } else {
          EXPECT_EQ(dib, nullptr);
        }
        // Runs after failures too, when the handles may be null; GlobalFree and DeleteObject both
        // accept that without harm.
        GlobalFree(dib);
        DeleteObject(bitmap);
        DeleteObject(palette);
      }
    }
  }
  // Counts successful loads, at most five a file, so more than 1200 means that at least 241 files
  // were compared at some depth.
  EXPECT_GT(compared, 1200);
}

TEST_F(AnyImageTest, TheDibLoadsUseTheCallersPaletteAndLeaveIt) {
  const auto path = DataDir() / "corpus/bmp/rgb24.bmp";
  // LOGPALETTE declares room for a single entry, so the storage is laid out by hand: 4 bytes of
  // version and count, then 16 entries of 4 bytes, 68 in all.
  std::vector<std::uint8_t> storage(4 + 4 * 16);
  auto* description = reinterpret_cast<LOGPALETTE*>(storage.data());
  description->palVersion = 0x300;
  description->palNumEntries = 16;
  // Sixteen distinct colours, red rising and green falling in steps of 17: entry 3 is red 51,
  // green 204. A palette that the load had chosen for itself would hardly match them in order.
  for (unsigned i = 0; i < 16; ++i) description->palPalEntry[i] = {std::uint8_t(i * 17), std::uint8_t(255 - i * 17), 0, 0};
  HPALETTE caller = CreatePalette(description);
  HGLOBAL dib = nullptr;
  ASSERT_EQ(LoadImageDibFile(path.string().c_str(), 4, 0, caller, &dib, nullptr, 0), DIBLOAD_OK);
  {
    // Locked in a scope of its own, so that the lock is given back before the block is freed
    // below.
    dib::LockedBlock locked(dib);
    const std::uint8_t* table = locked.data() + dib::kHeaderSize;
    // The red values 0, 17, .. 255 are all different, so checking red alone proves both the
    // entries and their order. Red is the third byte of a table entry.
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(table[4 * i + 2], i * 17) << i;
  }
  // The palette stays the caller's: it must still be a live object with its 16 entries after the
  // load, and the test deletes it itself.
  EXPECT_EQ(EntriesOf(caller).size(), 16u);
  GlobalFree(dib);
  DeleteObject(caller);
}

// ---- Options -------------------------------------------------------------

DibloadLoadOptions Options(short targetBits = 24) {
  DibloadLoadOptions o{};
  o.size = sizeof o;
  o.targetBits = targetBits;
  o.scale = 1;
  return o;
}

TEST_F(AnyImageTest, OptionsOfNoSizeOrTooSmallAreRefused) {
  const auto path = DataDir() / "corpus/bmp/pal8w125.bmp";
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  HGLOBAL dib = nullptr;
  EXPECT_EQ(LoadImageFileEx(path.string().c_str(), nullptr, &bitmap, &palette), DIBLOAD_E_STRUCTURE_SIZE);
  DibloadLoadOptions o = Options();
  o.showErrors = 1;
  // No size at all, a size that covers only the first field, and one byte less than the smallest
  // structure accepted: the last pins the limit exactly.
  for (DWORD size : {DWORD{0}, DWORD{4}, DWORD{DIBLOAD_LOAD_OPTIONS_SIZE_V1 - 1}}) {
    dibload::testing::RecordMessageBoxes(true);
    o.size = size;
    EXPECT_EQ(LoadImageFileEx(path.string().c_str(), &o, &bitmap, &palette), DIBLOAD_E_STRUCTURE_SIZE);
    EXPECT_EQ(LoadImageDibFileEx(path.string().c_str(), &o, nullptr, &dib), DIBLOAD_E_STRUCTURE_SIZE);
    // Two loads were refused, but they may show their box only if the stated size is at least 12.
    // At sizes 0 and 4 they must stay silent although showErrors is 1 in memory.
    EXPECT_EQ(Boxes().size(), size >= 12 ? 2u : 0u) << size;
  }
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_EQ(dib, nullptr);
  // A larger structure (a newer header) loads; what lies beyond is not read.
  std::vector<std::uint8_t> larger(sizeof(DibloadLoadOptions) + 64, 0xEE);
  o = Options(8);
  o.size = static_cast<DWORD>(larger.size());
  // The real options go over the front of a buffer filled with 0xEE. The 64 bytes behind them keep
  // that filling, so a load that took them for settings would meet nonzero values.
  std::memcpy(larger.data(), &o, sizeof o);
  ASSERT_EQ(LoadImageFileEx(path.string().c_str(), reinterpret_cast<DibloadLoadOptions*>(larger.data()), &bitmap, &palette),
            DIBLOAD_OK);
  DeleteObject(bitmap);
  DeleteObject(palette);
}

TEST_F(AnyImageTest, TheExtendedLoadsGiveWhatThePlainOnesGive) {
  for (const char* file : {"bmp/pal8w125.bmp", "png/basn3p08.png", "jpeg/gen_progressive_rose.jpg", "gif/gen_gct16_bird.gif"}) {
    SCOPED_TRACE(file);
    const auto path = DataDir() / "corpus" / file;
    const Bytes bytes = ReadFileBytes(path);
    const Observed plain = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
      // The 4, 2 and 1 are the depth, the scale and the quantization option; the extended call
      // below sets the same three by name, and has to be changed together with this one.
      return LoadImageMemory(bytes.data(), static_cast<DWORD>(bytes.size()), 4, 2, 1, b, p, progress, show);
    });
    const Observed extended = Observe([&](HBITMAP* b, HPALETTE* p, ProgressCallback progress, short show) {
      DibloadLoadOptions o = Options(4);
      o.quantizeOption = 1;
      o.scale = 2;
      o.progress = progress;
      o.showErrors = show;
      return LoadImageMemoryEx(bytes.data(), static_cast<DWORD>(bytes.size()), &o, b, p);
    });
    EXPECT_EQ(extended, plain);
  }
}

// What LogProgress writes to, reached through the context pointer. The default of 1000 is far
// above the number of reports that these loads make, so a log left as it is never stops its load.
struct ProgressLog {
  std::vector<int> calls;
  int stopAfter = 1000;
};

short DIBLOAD_CDECL LogProgress(void* context, int percent) {
  auto* log = static_cast<ProgressLog*>(context);
  log->calls.push_back(percent);
  // The report is stored before the answer is given, so it counts itself: with stopAfter at 3 the
  // first two calls answer 1 (go on) and the third answers 0 (stop).
  return static_cast<int>(log->calls.size()) < log->stopAfter ? 1 : 0;
}

TEST_F(AnyImageTest, TheProgressFunctionWithAContextHearsWhatThePlainOneHears) {
  const auto path = DataDir() / "corpus/photos/hopper.png";
  // The answers 1, 1, 0 stop the plain load at its third report, the same point at which the log
  // below, with stopAfter at 3, stops the extended one.
  ProgressRecorder::Reset({1, 1, 0});
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  // A load stopped by its progress function still answers DIBLOAD_OK and hands over a bitmap,
  // which is kept here to compare with the other stopped load.
  ASSERT_EQ(LoadImageFile(path.string().c_str(), 8, 0, &bitmap, &palette, ProgressRecorder::Callback, 0), DIBLOAD_OK);
  const Rgb stopped = ReadBack24(bitmap);
  DeleteObject(bitmap);
  DeleteObject(palette);

  ProgressLog log;
  log.stopAfter = 3;
  DibloadLoadOptions o = Options(8);
  o.progress = ProgressRecorder::Callback;  // not called: the one with a context is
  o.progressWithContext = LogProgress;
  o.progressContext = &log;
  ProgressRecorder::Reset();
  ASSERT_EQ(LoadImageFileEx(path.string().c_str(), &o, &bitmap, &palette), DIBLOAD_OK);
  EXPECT_EQ(log.calls.size(), 3u);
  EXPECT_TRUE(ProgressRecorder::Calls().empty());
  // Equal pictures show that the 0 from the function with a context took effect at the same place
  // as the plain one's, not merely that it was called three times.
  EXPECT_EQ(ReadBack24(bitmap), stopped);
  DeleteObject(bitmap);
  DeleteObject(palette);
}

// Each load hears its own context, however many run at once; a load started
// from inside a progress call keeps its own too.
TEST_F(AnyImageTest, LoadsOnDifferentThreadsHearTheirOwnProgressContexts) {
  const Bytes bytes = ReadFileBytes(DataDir() / "corpus/photos/hopper.png");
  // Loads the shared bytes with the given log as the context. The bytes are only read and
  // everything else is local or the caller's own log, so several threads can run this at once
  // without a lock.
  const auto loadWith = [&](ProgressLog* log) {
    DibloadLoadOptions o = Options(8);
    o.progressWithContext = LogProgress;
    o.progressContext = log;
    HGLOBAL dib = nullptr;
    const short code = LoadImageDibMemoryEx(bytes.data(), static_cast<DWORD>(bytes.size()), &o, nullptr, &dib);
    GlobalFree(dib);
    return code;
  };
  ProgressLog alone;
  ASSERT_EQ(loadWith(&alone), DIBLOAD_OK);
  ASSERT_FALSE(alone.calls.empty());
  ProgressLog logs[4];
  short codes[4] = {};
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads are starting. Each
  // thread writes only its own log and code, and these are read after all the threads have been
  // joined.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { codes[i] = loadWith(&logs[i]); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(codes[i], DIBLOAD_OK);
    // A context mixed up between threads would leave one log with too many reports and another
    // with too few, or put percentages out of order, so equality with the load that ran alone
    // catches it.
    EXPECT_EQ(logs[i].calls, alone.calls) << i;
  }

  struct Nested {
    ProgressLog outer, inner;
    std::function<short()> load;
  } nested;
  // The inner load reports through LogProgress to its own log, not through the lambda below, so it
  // cannot start yet another load.
  nested.load = [&] { return loadWith(&nested.inner); };
  DibloadLoadOptions o = Options(8);
  o.progressWithContext = [](void* context, int percent) -> short {
    auto* n = static_cast<Nested*>(context);
    // Only the first outer report starts the inner load: the list is still empty then, and the
    // percentage is added after the inner load has returned. Adding it first would mean that the
    // inner load never ran.
    if (n->outer.calls.empty()) EXPECT_EQ(n->load(), DIBLOAD_OK);
    n->outer.calls.push_back(percent);
    return 1;
  };
  o.progressContext = &nested;
  HGLOBAL dib = nullptr;
  ASSERT_EQ(LoadImageDibMemoryEx(bytes.data(), static_cast<DWORD>(bytes.size()), &o, nullptr, &dib), DIBLOAD_OK);
  GlobalFree(dib);
  EXPECT_EQ(nested.outer.calls, alone.calls);
  EXPECT_EQ(nested.inner.calls, alone.calls);
}

TEST_F(AnyImageTest, APictureBeyondTheHostsBoundIsRefusedWithItsFormatsCode) {
  // The code differs by format: PNG, JPEG and GIF each have a too-large code of their own, while a
  // BMP answers with the code for no image memory.
  const struct {
    const char* file;
    short code;
  } cases[] = {
      {"bmp/pal8w125.bmp", DIBLOAD_E_NO_IMAGE_MEMORY},
      {"png/basn3p08.png", DIBLOAD_E_PNG_TOO_LARGE},
      {"jpeg/gen_baseline_rose.jpg", DIBLOAD_E_JPEG_TOO_LARGE},
      {"gif/gen_gct16_bird.gif", DIBLOAD_E_GIF_TOO_LARGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = DataDir() / "corpus" / c.file;
    DibloadImageFacts facts{};
    facts.size = sizeof facts;
    ASSERT_EQ(ReadImageFactsFile(path.string().c_str(), &facts), DIBLOAD_OK);
    DibloadLoadOptions o = Options();
    o.showErrors = 1;
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    HGLOBAL dib = nullptr;
    dibload::testing::RecordMessageBoxes(true);
    // The two bounds are tried on either side of the limit: one pixel less than the picture has is
    // refused, exactly its number of pixels is accepted. For a picture of 32 x 32 these would be
    // 1023 and 1024.
    o.maxPixels = facts.width * facts.height - 1;
    EXPECT_EQ(LoadImageFileEx(path.string().c_str(), &o, &bitmap, &palette), c.code);
    EXPECT_EQ(LoadImageDibFileEx(path.string().c_str(), &o, nullptr, &dib), c.code);
    EXPECT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(bitmap, nullptr);
    o.maxPixels = facts.width * facts.height;
    ASSERT_EQ(LoadImageFileEx(path.string().c_str(), &o, &bitmap, &palette), DIBLOAD_OK);
    DeleteObject(bitmap);
    DeleteObject(palette);
    // A JPEG's bound is on the picture as scaled.
    if (c.code == DIBLOAD_E_JPEG_TOO_LARGE) {
      const Bytes bytes = ReadFileBytes(path);
      // At scale 2 each side is halved and rounded up, so a side of 5 becomes 3. The bound is
      // exactly that product, well below the full picture's, and the load succeeds only if it is
      // applied after scaling.
      o.maxPixels = (facts.width + 1) / 2 * ((facts.height + 1) / 2);
      o.scale = 2;
      ASSERT_EQ(LoadImageDibMemoryEx(bytes.data(), static_cast<DWORD>(bytes.size()), &o, nullptr, &dib), DIBLOAD_OK);
      GlobalFree(dib);
    }
  }
}

// The host's bound is the readers' own: whichever allocation fails, from a
// file or from memory, a picture beyond it is never delivered, and a GIF
// whose canvas passes it is refused from its header.
TEST_F(AnyImageTest, NoFailureLetsAPictureBeyondTheHostsBoundThrough) {
  const char* const files[] = {"bmp/pal8w125.bmp", "png/basn3p08.png", "jpeg/gen_baseline_rose.jpg",
                               "gif/gen_gct16_bird.gif"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const auto path = DataDir() / "corpus" / file;
    const Bytes bytes = ReadFileBytes(path);
    DibloadImageFacts facts{};
    facts.size = sizeof facts;
    ASSERT_EQ(ReadImageFactsFile(path.string().c_str(), &facts), DIBLOAD_OK);
    DibloadLoadOptions o = Options();
    o.maxPixels = facts.width * facts.height - 1;
    // Fails the first allocation, then the second, and so on. The count runs through the file load
    // and on into the memory load, so the failure moves from one to the other as `nth` grows.
    for (long nth = 1;; ++nth) {
      SCOPED_TRACE(nth);
      HGLOBAL dib = nullptr;
      dibload::testing::FailAllocation(nth);
      // Only success is ruled out: depending on which allocation fails, the answer may be a memory
      // code or the refusal of the size, and either one holds the bound.
      EXPECT_NE(LoadImageDibFileEx(path.string().c_str(), &o, nullptr, &dib), DIBLOAD_OK);
      EXPECT_NE(LoadImageDibMemoryEx(bytes.data(), static_cast<DWORD>(bytes.size()), &o, nullptr, &dib), DIBLOAD_OK);
      // Has to be read before the next line, which disarms the failure and starts the count again.
      // If both loads together make 7 allocations, round 8 fails none of them, `reached` is false
      // and the loop ends, having also covered the case without a failure.
      const bool reached = dibload::testing::AllocationsCounted() >= nth;
      dibload::testing::FailAllocation(0);
      EXPECT_EQ(dib, nullptr);
      GlobalFree(dib);
      if (!reached) break;
    }
  }
  const Bytes screen = ReadFileBytes(std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions" /
                                     "gif_small_image_on_a_large_screen.gif");
  DibloadLoadOptions o = Options();
  o.maxPixels = 100;
  HGLOBAL dib = nullptr;
  EXPECT_EQ(LoadImageDibMemoryEx(screen.data(), static_cast<DWORD>(screen.size()), &o, nullptr, &dib),
            DIBLOAD_E_GIF_TOO_LARGE);
  EXPECT_EQ(dib, nullptr);
}

// The host's bound is its load's alone: a load or the facts asked for from
// its progress function run under their own.
TEST_F(AnyImageTest, TheHostsBoundHoldsForItsOwnLoadOnly) {
  const Bytes small = ReadFileBytes(DataDir() / "corpus/png/basn3p08.png");  // 32 x 32
  struct Inner {
    Bytes large = ReadFileBytes(DataDir() / "corpus/photos/hopper.png");
    short load = 0, facts = 0;
  } inner;
  DibloadLoadOptions o = Options();
  // Exactly the small picture's number of pixels, so the outer load just fits, while the large
  // picture loaded from within would be refused if this bound reached it.
  o.maxPixels = 32 * 32;
  o.progressWithContext = [](void* context, int) -> short {
    auto* in = static_cast<Inner*>(context);
    // Lets the nested calls run at the first report only. It works because a load's code is
    // nonzero, 1 for success, so `load` no longer holds its initial 0 afterwards.
    if (in->load != 0) return 1;
    HGLOBAL dib = nullptr;
    in->load = LoadImageDibMemory(in->large.data(), static_cast<DWORD>(in->large.size()), 24, 1, 0, nullptr, &dib,
                                  nullptr, 0);
    GlobalFree(dib);
    DibloadImageFacts f{};
    f.size = sizeof f;
    in->facts = ReadImageFactsMemory(in->large.data(), static_cast<DWORD>(in->large.size()), &f);
    return 1;
  };
  o.progressContext = &inner;
  HGLOBAL dib = nullptr;
  ASSERT_EQ(LoadImageDibMemoryEx(small.data(), static_cast<DWORD>(small.size()), &o, nullptr, &dib), DIBLOAD_OK);
  GlobalFree(dib);
  EXPECT_EQ(inner.load, DIBLOAD_OK);
  EXPECT_EQ(inner.facts, DIBLOAD_OK);
}

// ---- EXIF orientation ----------------------------------------------------

// An APP1 block that records `orientation`, in either byte order.
Bytes ExifBlock(unsigned orientation, bool bigEndian) {
  Bytes tiff;
  auto put16 = [&](unsigned v) {
    if (bigEndian) tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
    else tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  };
  // Written as two 16-bit halves whose order follows the byte order: 8 comes out as 00 00 00 08 in
  // big-endian and 08 00 00 00 in little-endian.
  auto put32 = [&](std::uint32_t v) {
    if (bigEndian) {
      put16(v >> 16);
      put16(v & 0xFFFF);
    } else {
      put16(v & 0xFFFF);
      put16(v >> 16);
    }
  };
  tiff.insert(tiff.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'} : std::initializer_list<std::uint8_t>{'I', 'I'});
  put16(42);
  // The offset of the first directory, counted from the byte-order mark: 2 + 2 + 4 = 8, so it
  // follows this header directly.
  put32(8);
  put16(2);  // two entries: the resolution unit first, then the orientation
  // Each entry has 12 bytes: tag, type (3 for a 16-bit value), count and a 4-byte value field. A
  // 16-bit value fills the first two bytes of that field in either byte order, hence the 0 after
  // it. With this entry in front, a reader must step through the directory to find the
  // orientation.
  put16(0x0128), put16(3), put32(1), put16(2), put16(0);
  put16(0x0112), put16(3), put32(1), put16(orientation), put16(0);
  put32(0);
  Bytes block = {0xFF, 0xE1};
  // The length counts its own 2 bytes and the 6 of the identifier, but not the marker. The TIFF
  // part has 8 + 2 + 2 x 12 + 4 = 38 bytes, so 46 is stored.
  const std::size_t length = 2 + 6 + tiff.size();
  block.push_back(std::uint8_t(length >> 8));
  block.push_back(std::uint8_t(length));
  // The length 6 is given because the identifier ends in two zero bytes, at which a plain C string
  // would stop.
  for (char c : std::string("Exif\0\0", 6)) block.push_back(static_cast<std::uint8_t>(c));
  block.insert(block.end(), tiff.begin(), tiff.end());
  return block;
}

Bytes WithExif(Bytes jpeg, unsigned orientation, bool bigEndian) {
  const Bytes block = ExifBlock(orientation, bigEndian);
  // Goes in right behind the two bytes of the start-of-image marker, which must remain the first
  // of the file.
  jpeg.insert(jpeg.begin() + 2, block.begin(), block.end());
  return jpeg;
}

// The upright picture: 4 x 2 blocks of 8 x 8 pixels, each its own grey, so
// that the JPEG keeps every block flat.
constexpr int kUprightWidth = 32, kUprightHeight = 16;
// The eight blocks get the greys 16, 48, .. 240. Pixel (8, 8) lies in column 1 of the second row
// of blocks: (1 + 4) x 32 + 16 = 176. Neighbouring levels are 32 apart, far more than the
// tolerance of the comparison, so no block can pass for another.
std::uint32_t UprightGrey(int x, int y) { return static_cast<std::uint32_t>((x / 8 + 4 * (y / 8)) * 32 + 16); }

// Where the stored pixel (column sx, row sy) of a picture of `storedWidth` x
// `storedHeight` is shown, by the EXIF rule: orientation names the sides
// where the stored first row and first column are shown.
void ShownAt(unsigned orientation, int sx, int sy, int storedWidth, int storedHeight, int* x, int* y) {
  switch (orientation) {
    case 1: *x = sx, *y = sy; break;                                    // row 0 top, column 0 left
    case 2: *x = storedWidth - 1 - sx, *y = sy; break;                  // top, right
    case 3: *x = storedWidth - 1 - sx, *y = storedHeight - 1 - sy; break;  // bottom, right
    case 4: *x = sx, *y = storedHeight - 1 - sy; break;                 // bottom, left
    case 5: *x = sy, *y = sx; break;                                    // left, top
    case 6: *x = storedHeight - 1 - sy, *y = sx; break;                 // right, top
    case 7: *x = storedHeight - 1 - sy, *y = storedWidth - 1 - sx; break;  // right, bottom
    default: *x = sy, *y = storedWidth - 1 - sx; break;                 // 8: left, bottom
  }
}

void ExpectGreyPicture(const Rgb& got, int width, int height, const std::function<std::uint32_t(int, int)>& grey) {
  ASSERT_EQ(got.width, width);
  ASSERT_EQ(got.height, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // One channel, the lowest byte, stands for the grey level. A difference of up to 3 is let
      // through, since JPEG coding and the reduction to 8 bits may shift a level slightly.
      const int level = static_cast<int>(got.pixels[std::size_t(y) * width + x] & 0xFF);
      ASSERT_NEAR(level, static_cast<int>(grey(x, y)), 3) << x << ", " << y;
    }
  }
}

TEST_F(AnyImageTest, EachOfTheEightOrientationsComesOutUprightWithTheFlagAndAsStoredWithout) {
  for (unsigned orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const bool exchanged = orientation >= 5;
    const int storedWidth = exchanged ? kUprightHeight : kUprightWidth;
    const int storedHeight = exchanged ? kUprightWidth : kUprightHeight;
    // The stored picture is derived from the upright one: each stored pixel takes the grey of the
    // place where the orientation shows it. Turning by the flag must then give the same upright
    // picture for all eight values.
    auto stored = [&](int sx, int sy) {
      int x = 0, y = 0;
      ShownAt(orientation, sx, sy, storedWidth, storedHeight, &x, &y);
      return UprightGrey(x, y);
    };
    JpegSpec spec;
    spec.width = storedWidth;
    spec.height = storedHeight;
    spec.grey = true;
    spec.colour = stored;
    // Even orientations are written big-endian and odd ones little-endian, so both byte orders
    // occur among those that keep the sides and those that exchange them.
    const Bytes file = WithExif(MakeJpeg(spec), orientation, orientation % 2 == 0);

    DibloadImageFacts facts{};
    facts.size = sizeof facts;
    ASSERT_EQ(ReadImageFactsMemory(file.data(), static_cast<DWORD>(file.size()), &facts), DIBLOAD_OK);
    // The facts report the orientation as recorded in the file; no flag is needed for that.
    EXPECT_EQ(facts.orientation, static_cast<short>(orientation));

    for (short bits : {short{24}, short{8}}) {
      DibloadLoadOptions o = Options(bits);
      o.flags = DIBLOAD_LOAD_APPLY_ORIENTATION;
      HBITMAP bitmap = nullptr;
      HPALETTE palette = nullptr;
      ASSERT_EQ(LoadImageMemoryEx(file.data(), static_cast<DWORD>(file.size()), &o, &bitmap, &palette), DIBLOAD_OK);
      ExpectGreyPicture(ReadBack24(bitmap), kUprightWidth, kUprightHeight, UprightGrey);
      DeleteObject(bitmap);
      DeleteObject(palette);
    }
    DibloadLoadOptions o = Options();
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    ASSERT_EQ(LoadImageMemoryEx(file.data(), static_cast<DWORD>(file.size()), &o, &bitmap, &palette), DIBLOAD_OK);
    // Without the flag the recorded orientation is ignored: the picture keeps its stored size, 16
    // x 32 for orientations 5 to 8, and its stored pixels.
    ExpectGreyPicture(ReadBack24(bitmap), storedWidth, storedHeight, stored);
    DeleteObject(bitmap);
    DeleteObject(palette);
  }
}

TEST_F(AnyImageTest, TurningFailsCleanlyWhenMemoryRunsOut) {
  JpegSpec spec;
  spec.width = 24;
  spec.height = 16;
  // Orientation 6 exchanges the sides, so the 24 x 16 picture comes out as 16 x 24.
  const Bytes file = WithExif(MakeJpeg(spec), 6, false);
  DibloadLoadOptions o = Options();
  o.flags = DIBLOAD_LOAD_APPLY_ORIENTATION;
  const auto codes = CodesUnderEachAllocationFailure([&](HBITMAP* b, HPALETTE* p) {
    return LoadImageMemoryEx(file.data(), static_cast<DWORD>(file.size()), &o, b, p);
  });
  // At least one of the failed allocations must surface as the code for no image memory; the other
  // codes that come up are not restricted by this line.
  EXPECT_TRUE(codes.count(DIBLOAD_E_NO_IMAGE_MEMORY));
}

}  // namespace
}  // namespace dibload::test
