/*
 * Reads a device bitmap into a Picture in memory and lays it out as the bytes of a BMP or PNG
 * file. ReadPicture fetches 24-bit rows through GDI, then looks each pixel up in the palette; it
 * lowers bits below 24 only when it also sets palette and indices, and both encoders branch on
 * bits to choose their pixel source. PNG output goes through libpng, whose longjmp errors stay
 * inside WritePngRows, while a failed allocation ends as false in the public functions.
 */
#include "tools/image_writer.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <new>

namespace dibload::tools {
namespace {

// Low byte first, as BMP fields are stored: 0x1234 goes out as 34 12.
void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back(v >> 8 & 0xFF);
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The index of a colour in a palette of at most 256 entries (the first of
// equal ones), looked up once for each pixel: an open-addressed table, and
// the last colour asked for, since pixels come in runs.
class ColourIndex {
 public:
  explicit ColourIndex(const std::vector<PALETTEENTRY>& entries) {
    // SlotOf stops its search at kEmpty, so the keys have to be set before the first lookup.
    std::fill(std::begin(keys_), std::end(keys_), kEmpty);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint32_t colour =
          std::uint32_t{entries[i].peRed} << 16 | std::uint32_t{entries[i].peGreen} << 8 | entries[i].peBlue;
      const std::size_t at = SlotOf(colour);
      if (keys_[at] == kEmpty) {
        keys_[at] = colour;
        values_[at] = static_cast<int>(i);
      }
    }
  }
  ColourIndex(const ColourIndex&) = delete;
  ColourIndex& operator=(const ColourIndex&) = delete;

  // The entry of `colour` (0xRRGGBB), or -1.
  int Find(std::uint32_t colour) {
    if (colour != lastColour_) {
      const std::size_t at = SlotOf(colour);
      lastColour_ = colour;
      lastIndex_ = keys_[at] == colour ? values_[at] : -1;
    }
    return lastIndex_;
  }

 private:
  static constexpr std::size_t kSlots = 1024;           // at most a quarter full
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // no colour is this
  // The slot that holds `colour`, or the empty one where it would go.
  std::size_t SlotOf(std::uint32_t colour) const {
    // The product wraps at 32 bits and its top ten bits give the start slot, 0 to 1023; colour 1
    // starts at 632. Probing steps on with wraparound and ends because ReadPicture admits no more
    // than 256 entries, which leaves empty slots.
    std::size_t at = (colour * 2654435761u) >> 22 & (kSlots - 1);
    while (keys_[at] != kEmpty && keys_[at] != colour) at = (at + 1) & (kSlots - 1);
    return at;
  }
  std::uint32_t keys_[kSlots];
  int values_[kSlots] = {};
  std::uint32_t lastColour_ = kEmpty;
  int lastIndex_ = -1;
};

}  // namespace

bool ReadPicture(HBITMAP bitmap, HPALETTE palette, Picture* picture) try {
  BITMAP record{};
  if (GetObjectA(bitmap, sizeof record, &record) != sizeof record || record.bmWidth <= 0 || record.bmHeight <= 0) {
    return false;
  }
  const auto width = static_cast<std::size_t>(record.bmWidth);
  const auto height = static_cast<std::size_t>(record.bmHeight);
  picture->width = record.bmWidth;
  picture->height = record.bmHeight;
  picture->stride = (width * 3 + 3) / 4 * 4;
  picture->bgr.assign(picture->stride * height, 0);
  BITMAPINFO info{};
  info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), record.bmWidth, record.bmHeight, 1, 24, BI_RGB, 0, 0,
                                    0, 0, 0};
  HDC dc = GetDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, record.bmHeight, picture->bgr.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  if (lines != record.bmHeight) return false;

  picture->bits = 24;
  WORD count = 0;
  // From here a palette that does not serve is no failure: the picture stays at 24 bits. More than
  // 256 entries would not fit the one-byte indices.
  if (palette == nullptr || GetObjectA(palette, sizeof count, &count) == 0 || count == 0 || count > 256) return true;
  std::vector<PALETTEENTRY> entries(count);
  if (GetPaletteEntries(palette, 0, count, entries.data()) != count) return true;
  ColourIndex indexOf(entries);
  // Filled aside and moved in at the end, so that a pixel outside the palette leaves no partial
  // indices in the picture.
  std::vector<std::uint8_t> indices(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = picture->bgr.data() + y * picture->stride;
    std::uint8_t* out = indices.data() + y * width;
    for (std::size_t x = 0; x < width; ++x, row += 3) {
      const int index = indexOf.Find(std::uint32_t{row[2]} << 16 | std::uint32_t{row[1]} << 8 | row[0]);
      if (index < 0) return true;  // not a palette image after all
      out[x] = static_cast<std::uint8_t>(index);
    }
  }
  // Up to 2 colours give 1 bit, 3 to 16 give 4, 17 to 256 give 8, so an index below count fits its
  // pixel.
  picture->bits = count <= 2 ? 1 : count <= 16 ? 4 : 8;
  picture->palette = std::move(entries);
  picture->indices = std::move(indices);
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

bool EncodeBmp(const Picture& picture, std::vector<std::uint8_t>* file) try {
  const unsigned bits = picture.bits;
  // The palette as it came back, no more entries than it has.
  const auto colors = static_cast<std::uint32_t>(bits == 24 ? 0 : picture.palette.size());
  // Rows are padded to whole 32-bit words: 10 pixels at 4 bits are 40 bits, (40 + 31) / 32 = 2
  // words, 8 bytes. At 24 bits this equals the stride ReadPicture used, which lets bgr be appended
  // unchanged below.
  const std::size_t stride = (std::size_t(picture.width) * bits + 31) / 32 * 4;
  const std::uint32_t offBits = 14 + 40 + 4 * colors;
  std::vector<std::uint8_t>& out = *file;
  out.clear();
  out.reserve(offBits + stride * picture.height);
  out.push_back('B');
  out.push_back('M');
  Put32(out, static_cast<std::uint32_t>(offBits + stride * picture.height));
  Put32(out, 0);
  Put32(out, offBits);
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(picture.width));
  Put32(out, static_cast<std::uint32_t>(picture.height));
  Put16(out, 1);
  Put16(out, bits);
  Put32(out, BI_RGB);
  Put32(out, static_cast<std::uint32_t>(stride * picture.height));
  Put32(out, 2835);
  Put32(out, 2835);
  // Has to match the entries written below: with 5 colours at 4 bits, a zero here would mean 16.
  Put32(out, colors);
  Put32(out, 0);
  for (const PALETTEENTRY& e : picture.palette) out.insert(out.end(), {e.peBlue, e.peGreen, e.peRed, 0});
  if (bits == 24) {
    // The rows as they came back are the file's own.
    out.insert(out.end(), picture.bgr.begin(), picture.bgr.end());
    return true;
  }
  const auto width = static_cast<std::size_t>(picture.width);
  // Comes after the 24-bit return, since 8 / 24 would be 0 and this is a divisor below.
  const unsigned perByte = 8 / bits;
  for (std::size_t y = 0; y < static_cast<std::size_t>(picture.height); ++y) {  // bottom row first, as stored
    const std::size_t start = out.size();
    // The zeros matter twice: pixels are ORed into the row, and the padding bytes are not written
    // again.
    out.resize(start + stride, 0);
    std::uint8_t* row = out.data() + start;
    const std::uint8_t* index = picture.indices.data() + y * width;
    for (std::size_t x = 0; x < width; ++x) {
      // The leftmost pixel takes the highest bits: at 4 bits, indices 3 and 10 shift by 4 and 0
      // and make 0x3A.
      row[x / perByte] |= static_cast<std::uint8_t>(index[x] << (bits * (perByte - 1 - x % perByte)));
    }
  }
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

namespace {

// libpng hands its output here; a failure to grow the vector goes back to
// libpng as its error (no exception crosses libpng's frames).
void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bool grown = true;
  try {
    out->insert(out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  // Raised outside the catch block, so that the longjmp does not leave an exception half handled.
  if (!grown) png_error(png, "out of memory");
}

void FlushNothing(png_structp) {}

// libpng's part, with nothing but plain values between setjmp and longjmp.
bool WritePngRows(std::vector<std::uint8_t>* file, std::int32_t width, std::int32_t height, bool indexed,
                  png_bytep* rows, png_colorp colors, int colorCount) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // An error in the libpng calls below lands here. png and info do not change after this point, so
  // they still hold for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, file, AppendToVector, FlushNothing);
  // Palette images also get 8 bits a pixel, whatever picture.bits says, because indices holds one
  // byte for each pixel.
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) png_set_PLTE(png, info, colors, colorCount);
  png_write_info(png, info);
  if (!indexed) png_set_bgr(png);  // the rows are blue-green-red
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool EncodePng(const Picture& picture, std::vector<std::uint8_t>* file) try {
  file->clear();
  const bool indexed = picture.bits != 24;
  // The rows are stored bottom-up: handed over from the top.
  const std::size_t rowBytes = indexed ? static_cast<std::size_t>(picture.width) : picture.stride;
  const std::uint8_t* base = indexed ? picture.indices.data() : picture.bgr.data();
  // The vectors live in this function and not in WritePngRows, where a longjmp would skip their
  // destructors.
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
  for (std::size_t y = 0; y < rows.size(); ++y) {
    // With three rows, rows[0] points at stored row 2, the top one.
    rows[y] = const_cast<png_bytep>(base + (rows.size() - 1 - y) * rowBytes);
  }
  std::vector<png_color> colors;
  for (const PALETTEENTRY& e : picture.palette) colors.push_back(png_color{e.peRed, e.peGreen, e.peBlue});
  return WritePngRows(file, picture.width, picture.height, indexed, rows.data(), colors.data(),
                      static_cast<int>(colors.size()));
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace dibload::tools
