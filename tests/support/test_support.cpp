/*
 * Builds DIBs and BMP files byte by byte, turns bitmaps and PNG files into Rgb pixels that compare
 * directly, and reads the test corpus. It also repeats an operation with one allocation after
 * another failing: a clean run counts the allocations, then each number from 1 up to that count is
 * made to fail in its own run. Those sweeps compare the count of live objects around the runs, as
 * LeakCheckedTest does around a whole test, so whatever a helper or test creates must be released
 * before the comparison.
 */
#include "tests/support/test_support.h"


#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace dibload::test {


// The count is taken after the reset, and TearDown also resets before comparing, so both counts
// are made with the seams in the same state. A derived fixture with its own SetUp has to call this
// one, or before_ is not taken.
void LeakCheckedTest::SetUp() {
  dibload::testing::ResetSeams();
  before_ = dibload::testing::Live();
}

void LeakCheckedTest::TearDown() {
  dibload::testing::ResetSeams();
  EXPECT_EQ(dibload::testing::Live(), before_) << "blocks, GDI objects or DCs left behind";
}

// Low byte first, as BMP data is stored; bits above the sixteenth are dropped.
void Put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Low half first, so 0x11223344 comes out as 44 33 22 11.
void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// Always writes 40 bytes, whatever f.size claims, so a test can declare a wrong size. A negative
// height keeps its two's complement bits.
Bytes InfoHeader(const HeaderFields& f) {
  Bytes out;
  Put32(out, f.size);
  Put32(out, static_cast<std::uint32_t>(f.width));
  Put32(out, static_cast<std::uint32_t>(f.height));
  Put16(out, f.planes);
  Put16(out, f.bits);
  Put32(out, f.compression);
  Put32(out, f.sizeImage);
  Put32(out, static_cast<std::uint32_t>(f.xPels));
  Put32(out, static_cast<std::uint32_t>(f.yPels));
  Put32(out, f.clrUsed);
  Put32(out, f.clrImportant);
  return out;
}

// Nothing is padded or checked: table and pixels must already have the layout that the fields
// declare, unless a mismatch is wanted.
Bytes PackedDib(const HeaderFields& fields, const Bytes& table, const Bytes& pixels) {
  Bytes out = InfoHeader(fields);
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// The caller owns the block. GHND makes it movable and zero-filled, so the `extra` bytes after the
// data read as 0.
HGLOBAL BlockOf(const Bytes& packed, std::size_t extra) {
  HGLOBAL block = GlobalAlloc(GHND, packed.size() + extra);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  if (p == nullptr) return block;  // none to be had: a failure seam is on
  std::memcpy(p, packed.data(), packed.size());
  GlobalUnlock(block);
  return block;
}

// Copies the bytes out, so the result outlives the unlock. GlobalSize may exceed the size asked
// for, so compare a prefix rather than the whole length.
Bytes BytesOf(HGLOBAL block) {
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block));
  Bytes out(p, p + GlobalSize(block));
  GlobalUnlock(block);
  return out;
}

// A negative offBits or fileSize asks for the true value, counted with the 14-byte file header:
// pixels at 48 in the DIB give an offset of 62. Zero and above are written as they stand, even if
// wrong.
Bytes BmpFile(const Bytes& dib, std::uint32_t pixelOffsetInDib, std::int64_t offBits, std::int64_t fileSize) {
  Bytes out = {'B', 'M'};
  Put32(out, static_cast<std::uint32_t>(fileSize >= 0 ? fileSize : 14 + static_cast<std::int64_t>(dib.size())));
  Put32(out, 0);
  Put32(out, static_cast<std::uint32_t>(offBits >= 0 ? offBits : 14 + pixelOffsetInDib));
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

Bytes ColorTable(std::initializer_list<std::uint32_t> colors) {
  Bytes out;
  // Entries are stored blue, green, red, zero: 0x102030 becomes 30 20 10 00.
  for (std::uint32_t c : colors) out.insert(out.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), 0});
  return out;
}

std::ostream& operator<<(std::ostream& out, const Rgb& image) {
  out << image.width << "x" << image.height;
  const std::size_t shown = std::min<std::size_t>(image.pixels.size(), 16);
  // Going back to decimal after each pixel keeps hex from leaking into whatever the stream prints
  // next.
  for (std::size_t i = 0; i < shown; ++i) out << (i == 0 ? " [" : " ") << std::hex << image.pixels[i] << std::dec;
  return out << (shown < image.pixels.size() ? " ...]" : "]");
}

Rgb ReadBack24(HBITMAP bitmap) {
  BITMAP record{};
  if (GetObjectA(bitmap, sizeof record, &record) != sizeof record) return {};
  // DIB rows are padded to a multiple of four bytes: 5 pixels take 15 bytes, rounded up to 16.
  const std::size_t stride = (std::size_t(record.bmWidth) * 3 + 3) / 4 * 4;
  Bytes rows(stride * record.bmHeight);
  BITMAPINFO info{};
  // The negative height asks for rows from the top down, so row 0 of the buffer is the top of the
  // picture.
  info.bmiHeader = {40, record.bmWidth, -record.bmHeight, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = GetDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, record.bmHeight, rows.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  // A partial copy counts as failure and gives an empty image.
  if (lines != record.bmHeight) return {};
  Rgb image{record.bmWidth, record.bmHeight, {}};
  for (int y = 0; y < record.bmHeight; ++y) {
    for (int x = 0; x < record.bmWidth; ++x) {
      const std::uint8_t* p = rows.data() + y * stride + 3 * x;
      image.pixels.push_back(std::uint32_t{p[2]} << 16 | p[1] << 8 | p[0]);
    }
  }
  return image;
}

// Failure at either stage gives an empty Rgb, so a caller should check the width. The zero row
// stride means rows without padding, which lets the loop below step by threes across row ends.
Rgb ReadPngRgb(const std::filesystem::path& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.string().c_str())) return {};
  png.format = PNG_FORMAT_RGB;
  Bytes rgb(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) return {};
  Rgb image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    image.pixels.push_back(std::uint32_t{rgb[i]} << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  }
  return image;
}

std::filesystem::path DataDir() { return DIBLOAD_TEST_DATA_DIR; }

// A file that cannot be opened gives empty bytes, not an error.
Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Keeps the rows whose second column is `family`. Rows with fewer than seven fields are passed
// over, and a manifest that cannot be opened gives an empty list.
std::vector<CorpusEntry> Corpus(const std::string& family) {
  std::ifstream manifest(DataDir() / "corpus" / "MANIFEST.tsv");
  std::vector<CorpusEntry> entries;
  std::string line;
  std::getline(manifest, line);  // column names
  while (std::getline(manifest, line)) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    if (fields.size() >= 7 && fields[1] == family) entries.push_back({fields[0], fields[1], fields[4], fields[5], fields[6]});
  }
  return entries;
}

// `load` must set both handles on success and leave nothing behind on failure, since they are
// deleted here only after DIBLOAD_OK. The set returned holds the codes of the failing runs, not of
// the clean first one.
std::set<short> CodesUnderEachAllocationFailure(const std::function<short(HBITMAP*, HPALETTE*)>& load) {
  using dibload::testing::FailAllocation;
  std::set<short> codes;
  FailAllocation(0);
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  EXPECT_EQ(load(&bitmap, &palette), DIBLOAD_OK) << "with nothing failing";
  const long allocations = dibload::testing::AllocationsCounted();
  DeleteObject(bitmap);
  DeleteObject(palette);
  for (long n = 1; n <= allocations; ++n) {
    const auto live = dibload::testing::Live();
    FailAllocation(n);
    bitmap = nullptr;
    palette = nullptr;
    const short code = load(&bitmap, &palette);
    // Failing is switched off before the checks, so that reading the bitmap back is not hit by it.
    FailAllocation(0);
    codes.insert(code);
    // A load may get by without the allocation that failed; it must then have made a bitmap that
    // can be read.
    if (code == DIBLOAD_OK) {
      EXPECT_GT(ReadBack24(bitmap).width, 0) << n;
      DeleteObject(bitmap);
      DeleteObject(palette);
    }
    EXPECT_EQ(dibload::testing::Live(), live) << "allocation " << n;
  }
  return codes;
}

// `run` must clean up after itself, as one live count taken at the start serves for all rounds. It
// must also handle the failure inside, since an exception that gets out fails the test.
long EachRecordAllocationFailedInTurn(const std::function<void()>& run) {
  using dibload::testing::FailRecordAllocation;
  FailRecordAllocation(0);
  const auto live = dibload::testing::Live();
  EXPECT_NO_THROW(run()) << "with nothing failing";
  const long records = dibload::testing::RecordAllocationsCounted();
  EXPECT_EQ(dibload::testing::Live(), live);
  for (long n = 1; n <= records; ++n) {
    FailRecordAllocation(n);
    EXPECT_NO_THROW(run()) << "record " << n << " of " << records;
    FailRecordAllocation(0);
    EXPECT_EQ(dibload::testing::Live(), live) << "record " << n << " of " << records;
  }
  // Lets the caller see how many failures were tried; 0 means that the loop did not run.
  return records;
}

std::vector<dibload::testing::MessageBoxRecord> Boxes() { return dibload::testing::TakeMessageBoxes(); }

}  // namespace dibload::test
