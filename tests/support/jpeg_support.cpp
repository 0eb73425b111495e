#include "tests/support/jpeg_support.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <cstdlib>

namespace dibload::test {

Bytes MakeJpeg(const JpegSpec& spec) {
  jpeg_compress_struct encoder{};
  jpeg_error_mgr errors{};
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&encoder, &memory, &size);
  encoder.image_width = static_cast<JDIMENSION>(spec.width);
  encoder.image_height = static_cast<JDIMENSION>(spec.height);
  encoder.input_components = spec.grey ? 1 : 3;
  encoder.in_color_space = spec.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, spec.quality, TRUE);
  if (spec.progressive) jpeg_simple_progression(&encoder);
  jpeg_start_compress(&encoder, TRUE);
  Bytes row(std::size_t(spec.width) * (spec.grey ? 1 : 3));
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      const std::uint32_t c = spec.colour(x, y);
      if (spec.grey) {
        row[std::size_t(x)] = std::uint8_t(c);
      } else {
        row[3 * std::size_t(x)] = std::uint8_t(c >> 16);
        row[3 * std::size_t(x) + 1] = std::uint8_t(c >> 8);
        row[3 * std::size_t(x) + 2] = std::uint8_t(c);
      }
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&encoder, &pointer, 1);
  }
  jpeg_finish_compress(&encoder);
  Bytes out(memory, memory + size);
  jpeg_destroy_compress(&encoder);
  std::free(memory);
  return out;
}

}  // namespace dibload::test
