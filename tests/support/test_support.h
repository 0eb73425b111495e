// What the test suites share: seam hygiene, hand-made DIBs and BMP files,
// reading device bitmaps back, and the reference decodes of the corpus.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <initializer_list>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "platform/testing.h"

namespace dibload::test {

// Resets every seam before a test and checks afterwards that it left no
// global block, GDI object or DC behind.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  dibload::testing::LiveCounts before_;
};

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& out, unsigned value);
void Put32(Bytes& out, std::uint32_t value);

// A BITMAPINFOHEADER's 40 bytes.
struct HeaderFields {
  std::int32_t width = 1;
  std::int32_t height = 1;
  unsigned bits = 8;
  std::uint32_t compression = BI_RGB;
  std::uint32_t sizeImage = 0;
  std::int32_t xPels = 0;
  std::int32_t yPels = 0;
  std::uint32_t clrUsed = 0;
  std::uint32_t clrImportant = 0;
  std::uint32_t size = 40;
  unsigned planes = 1;
};
Bytes InfoHeader(const HeaderFields& fields);

// A packed DIB: header, table (RGBQUADs as given) and pixel bytes.
Bytes PackedDib(const HeaderFields& fields, const Bytes& table, const Bytes& pixels);
// The same in a new global block of exactly its size (plus `extra` zero
// bytes), unlocked; the caller frees it.
HGLOBAL BlockOf(const Bytes& packed, std::size_t extra = 0);
// The whole contents of a block.
Bytes BytesOf(HGLOBAL block);

// A BMP file: file header (bfOffBits = 14 + bytes before the pixels unless
// given), then `dib` as is.
Bytes BmpFile(const Bytes& dib, std::uint32_t pixelOffsetInDib, std::int64_t offBits = -1, std::int64_t fileSize = -1);

// A table of colours given as 0xRRGGBB.
Bytes ColorTable(std::initializer_list<std::uint32_t> colors);

// An image as 0xRRGGBB values, top row first.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Rgb& image);

// Reads a device bitmap back with GetDIBits at 24 bits.
Rgb ReadBack24(HBITMAP bitmap);
// Reads an 8-bit RGB PNG (the corpus references) through libpng.
Rgb ReadPngRgb(const std::filesystem::path& path);

std::filesystem::path DataDir();
Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);

// One row of tests/data/corpus/MANIFEST.tsv.
struct CorpusEntry {
  std::string file, family, valid, reference, notes;
  // A valid file that is not one of the BMP Suite's questionable or bad ones.
  bool WellFormed() const {
    return valid == "yes" && notes.find("questionable (q/)") == std::string::npos &&
           notes.find("bad (b/)") == std::string::npos;
  }
};
// The corpus's files of one family (bmp, png, jpeg, gif, photo).
std::vector<CorpusEntry> Corpus(const std::string& family);

// Runs `load` (a load into the two handles it is given) once with nothing
// failing, then once with each of its allocations failed in turn; checks that
// each run leaves nothing behind and that every bitmap it makes can be read;
// returns the codes seen.
std::set<short> CodesUnderEachAllocationFailure(const std::function<short(HBITMAP*, HPALETTE*)>& load);

// Runs `run` once with nothing failing, then once with each allocation of
// the stand-in's own records failed in turn (FailRecordAllocation); checks
// that no run throws and that each leaves the live counts as it found them.
// Returns how many record allocations the first run made.
long EachRecordAllocationFailedInTurn(const std::function<void()>& run);

// Message boxes shown while recording.
std::vector<dibload::testing::MessageBoxRecord> Boxes();

}  // namespace dibload::test
