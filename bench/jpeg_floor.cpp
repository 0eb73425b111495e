// The least that any JPEG reader on libjpeg must do, for `dibload bench` to
// be compared with: the file (read into memory once) decoded with libjpeg
// row by row, blue-green-red, straight into a new bottom-up buffer of padded
// rows.
// Prints the median and least milliseconds of `repeat` decodes.
//
//   jpeg_floor FILE [repeat]
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <cstdlib>
#include <vector>

#include "floor_main.h"

namespace {

bool Decode(const std::vector<unsigned char>& file, std::vector<unsigned char>* sink) {
  jpeg_decompress_struct decoder{};
  jpeg_error_mgr errors{};
  decoder.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&decoder);
  jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
  if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK) return false;
  decoder.out_color_space = decoder.out_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_EXT_BGR;
  jpeg_start_decompress(&decoder);
  const std::size_t stride = (std::size_t{decoder.output_width} * decoder.output_components + 3) / 4 * 4;
  // A new image each time, as every load hands one out: fresh zeroed memory.
  FreshImage image(stride * decoder.output_height);
  unsigned char* pixels = image.data();
  if (pixels == nullptr) return false;
  while (decoder.output_scanline < decoder.output_height) {
    JSAMPROW row = pixels + (decoder.output_height - 1 - decoder.output_scanline) * stride;
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  jpeg_finish_decompress(&decoder);
  jpeg_destroy_decompress(&decoder);
  sink->assign(pixels, pixels + 1);  // keeps the work from being optimised away
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<unsigned char> image;
  return FloorMain(argc, argv, "floor", [&](const std::vector<unsigned char>& file) { return Decode(file, &image); });
}
