// The least that a PNG reader on libpng must do, for `dibload bench` to be
// compared with: the file (read into memory once) decoded with libpng row by
// row straight into a new bottom-up buffer of padded rows, with the
// transformations that the library's reader asks of libpng for the same file
// (packing of 2-bit rows, expansion of a palette of more than 256 entries,
// blue-green-red, gamma for a display of 2.2, 16 bits stripped to 8, alpha
// composited onto the bKGD colour or mid-grey); an interlaced image's
// passes read as the stream holds them and their pixels placed in the
// rows, as the reader does. What the floor leaves out is the library's own
// work: the colour table, progress and the checks. (The reader finishes
// 16-bit samples and alpha of an image with a gamma itself, with libpng's
// arithmetic; the floor asks libpng for them.)
// Prints the median and least milliseconds of `repeat` decodes.
//
//   png_floor FILE [repeat]
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "floor_main.h"

namespace {

struct Memory {
  const std::vector<unsigned char>* bytes;
  std::size_t at = 0;
};

void ReadMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* m = static_cast<Memory*>(png_get_io_ptr(png));
  if (m->at + count > m->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, m->bytes->data() + m->at, count);
  m->at += count;
}

// The transformations that the reader asks for, by colour type and depth.
void RequestAsTheReaderDoes(png_structp png, png_infop info) {
  const int colorType = png_get_color_type(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &palette, &entries) == 0) entries = 0;
  const bool grey = colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
  const bool bigPalette = colorType == PNG_COLOR_TYPE_PALETTE && entries > 256;
  const bool alpha = colorType == PNG_COLOR_TYPE_GRAY_ALPHA || colorType == PNG_COLOR_TYPE_RGB_ALPHA || bigPalette;
  const bool expand = bigPalette;
  const bool colour = bigPalette || (!grey && colorType != PNG_COLOR_TYPE_PALETTE);
  std::uint32_t colourCount = 0;
  if (grey) colourCount = bitDepth >= 8 ? 256u : 1u << bitDepth;
  if (colorType == PNG_COLOR_TYPE_PALETTE && !bigPalette) colourCount = bitDepth == 2 ? 256u : std::uint32_t(entries);
  if (bitDepth == 2) png_set_packing(png);
  if (expand) png_set_expand(png);
  if (colour) png_set_bgr(png);
  double fileGamma = 0;
  if (png_get_gAMA(png, info, &fileGamma) != 0) png_set_gamma(png, PNG_DEFAULT_sRGB, fileGamma);
  if (bitDepth == 16) png_set_strip_16(png);
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0) {
    png_set_background(png, background, PNG_BACKGROUND_GAMMA_FILE, expand || bitDepth == 16 ? 1 : 0, 1.0);
  } else if (alpha) {
    png_color_16 fallback{};
    fallback.index = static_cast<png_byte>(std::max<std::uint32_t>(colourCount, 1) - 1);
    fallback.red = fallback.green = fallback.blue = 128;
    fallback.gray = 16;
    png_set_background(png, &fallback, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  }
}

// A row of interlace pass `pass` (its pixels side by side, `bits` each)
// into its places in a row of `width`.
void PlacePass(const unsigned char* in, unsigned char* row, png_uint_32 width, unsigned bits, int pass) {
  const png_uint_32 first = PNG_PASS_START_COL(pass), step = PNG_PASS_COL_OFFSET(pass);
  const png_uint_32 count = PNG_PASS_COLS(width, pass);
  if (step == 1 && bits % 8 == 0) {  // the last pass: whole rows
    std::memcpy(row, in, std::size_t{width} * bits / 8);
    return;
  }
  if (bits == 24) {
    for (png_uint_32 i = 0, x = first; i < count; ++i, x += step) std::memcpy(row + x * 3, in + i * 3, 3);
    return;
  }
  if (bits == 8) {
    for (png_uint_32 i = 0, x = first; i < count; ++i, x += step) row[x] = in[i];
    return;
  }
  if (bits > 8) {
    const std::size_t bytes = bits / 8;
    for (png_uint_32 i = 0, x = first; i < count; ++i, x += step) std::memcpy(row + x * bytes, in + i * bytes, bytes);
    return;
  }
  const unsigned mask = (1u << bits) - 1;
  for (png_uint_32 i = 0, x = first; i < count; ++i, x += step) {
    const unsigned value = (in[i * bits / 8] >> (8 - bits - i * bits % 8)) & mask;
    const unsigned at = 8 - bits - x * bits % 8;
    row[x * bits / 8] = static_cast<unsigned char>((row[x * bits / 8] & ~(mask << at)) | value << at);
  }
}

bool Decode(const std::vector<unsigned char>& file, std::vector<unsigned char>* sink) {
  Memory memory{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &memory, ReadMemory);
  png_read_info(png, info);
  RequestAsTheReaderDoes(png, info);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  png_read_update_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const unsigned bits = unsigned{png_get_channels(png, info)} * png_get_bit_depth(png, info);
  const std::size_t stride = (png_get_rowbytes(png, info) + 3) / 4 * 4;
  // A new image each time, as every load hands one out: fresh zeroed memory.
  FreshImage image(stride * height);
  unsigned char* pixels = image.data();
  if (pixels == nullptr) png_error(png, "no memory");
  if (!interlaced) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + (height - 1 - y) * stride, nullptr);
  } else {
    std::vector<unsigned char> passRow(png_get_rowbytes(png, info));
    for (int pass = 0; pass < 7; ++pass) {
      if (PNG_PASS_COLS(width, pass) == 0 || PNG_PASS_ROWS(height, pass) == 0) continue;
      for (png_uint_32 y = PNG_PASS_START_ROW(pass); y < height; y += PNG_PASS_ROW_OFFSET(pass)) {
        png_read_row(png, passRow.data(), nullptr);
        PlacePass(passRow.data(), pixels + (height - 1 - y) * stride, width, bits, pass);
      }
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  sink->assign(pixels, pixels + 1);  // keeps the work from being optimised away
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned char> sink;
  return FloorMain(argc, argv, "floor", [&](const std::vector<unsigned char>& file) { return Decode(file, &sink); });
}
