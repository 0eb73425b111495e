#include "tools/image_writer.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <new>

namespace dibload::tools {
namespace {

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back(v >> 8 & 0xFF);
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

bool ReadPicture(HBITMAP bitmap, HPALETTE palette, Picture* picture) {
  BITMAP record{};
  if (GetObjectA(bitmap, sizeof record, &record) != sizeof record) return false;
  picture->width = record.bmWidth;
  picture->height = record.bmHeight;
  const std::size_t stride = (std::size_t(record.bmWidth) * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> rows(stride * record.bmHeight);
  BITMAPINFO info{};
  info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), record.bmWidth, -record.bmHeight, 1, 24, BI_RGB, 0, 0,
                                    0, 0, 0};
  HDC dc = GetDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, record.bmHeight, rows.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  if (lines != record.bmHeight) return false;
  picture->rgb.resize(std::size_t(record.bmWidth) * record.bmHeight * 3);
  for (std::int32_t y = 0; y < record.bmHeight; ++y) {
    for (std::int32_t x = 0; x < record.bmWidth; ++x) {
      const std::uint8_t* bgr = rows.data() + y * stride + 3 * x;
      std::uint8_t* rgb = picture->rgb.data() + (std::size_t(y) * record.bmWidth + x) * 3;
      rgb[0] = bgr[2];
      rgb[1] = bgr[1];
      rgb[2] = bgr[0];
    }
  }

  picture->bits = 24;
  WORD count = 0;
  if (palette == nullptr || GetObjectA(palette, sizeof count, &count) == 0 || count == 0 || count > 256) return true;
  std::vector<PALETTEENTRY> entries(count);
  if (GetPaletteEntries(palette, 0, count, entries.data()) != count) return true;
  std::map<std::uint32_t, std::uint8_t> indexOf;
  for (unsigned i = count; i-- > 0;) {
    indexOf[std::uint32_t{entries[i].peRed} << 16 | entries[i].peGreen << 8 | entries[i].peBlue] =
        static_cast<std::uint8_t>(i);
  }
  std::vector<std::uint8_t> indices(picture->rgb.size() / 3);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::uint8_t* rgb = picture->rgb.data() + 3 * i;
    auto it = indexOf.find(std::uint32_t{rgb[0]} << 16 | rgb[1] << 8 | rgb[2]);
    if (it == indexOf.end()) return true;  // not a palette image after all
    indices[i] = it->second;
  }
  picture->bits = count <= 2 ? 1 : count <= 16 ? 4 : 8;
  picture->palette = std::move(entries);
  picture->indices = std::move(indices);
  return true;
}

bool EncodeBmp(const Picture& picture, std::vector<std::uint8_t>* file) try {
  const unsigned bits = picture.bits;
  // The palette as it came back, no more entries than it has.
  const auto colors = static_cast<std::uint32_t>(bits == 24 ? 0 : picture.palette.size());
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
  Put32(out, colors);
  Put32(out, 0);
  for (const PALETTEENTRY& e : picture.palette) out.insert(out.end(), {e.peBlue, e.peGreen, e.peRed, 0});
  for (std::int32_t y = picture.height; y-- > 0;) {  // bottom row first
    std::vector<std::uint8_t> row(stride, 0);
    for (std::int32_t x = 0; x < picture.width; ++x) {
      const std::size_t at = std::size_t(y) * picture.width + x;
      if (bits == 24) {
        row[3 * x] = picture.rgb[3 * at + 2];
        row[3 * x + 1] = picture.rgb[3 * at + 1];
        row[3 * x + 2] = picture.rgb[3 * at];
      } else {
        const unsigned perByte = 8 / bits;
        row[x / perByte] |= static_cast<std::uint8_t>(picture.indices[at] << (bits * (perByte - 1 - x % perByte)));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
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
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, file, AppendToVector, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) png_set_PLTE(png, info, colors, colorCount);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool EncodePng(const Picture& picture, std::vector<std::uint8_t>* file) try {
  file->clear();
  const bool indexed = picture.bits != 24;
  const std::size_t rowBytes = std::size_t(picture.width) * (indexed ? 1 : 3);
  const std::uint8_t* base = indexed ? picture.indices.data() : picture.rgb.data();
  std::vector<png_bytep> rows(picture.height);
  for (std::int32_t y = 0; y < picture.height; ++y) rows[y] = const_cast<png_bytep>(base + y * rowBytes);
  std::vector<png_color> colors;
  for (const PALETTEENTRY& e : picture.palette) colors.push_back(png_color{e.peRed, e.peGreen, e.peBlue});
  return WritePngRows(file, picture.width, picture.height, indexed, rows.data(), colors.data(),
                      static_cast<int>(colors.size()));
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace dibload::tools
