// The least that any PNG reader on libpng must do, for `dibload bench` to be
// compared with: the file (read into memory once) decoded with libpng row by
// row, blue-green-red for colour, straight into a bottom-up buffer of padded
// rows. Prints the median and least milliseconds of `repeat` decodes.
//
//   png_floor FILE [repeat]
#include <png.h>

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

bool Decode(const std::vector<unsigned char>& file, std::vector<unsigned char>* image) {
  Memory memory{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &memory, ReadMemory);
  png_read_info(png, info);
  if (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) png_set_bgr(png);
  png_read_update_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const std::size_t stride = (png_get_rowbytes(png, info) + 3) / 4 * 4;
  // A new image each time, as every load hands one out: fresh zeroed memory.
  auto* pixels = static_cast<unsigned char*>(std::calloc(stride * height, 1));
  if (pixels == nullptr) return false;
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, pixels + (height - 1 - y) * stride, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  image->assign(pixels, pixels + 1);  // keeps the work from being optimised away
  std::free(pixels);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned char> image;
  return FloorMain(argc, argv, "floor", [&](const std::vector<unsigned char>& file) { return Decode(file, &image); });
}
