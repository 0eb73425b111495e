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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool Decode(const std::vector<unsigned char>& file, std::vector<unsigned char>* image) {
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
  auto* pixels = static_cast<unsigned char*>(std::calloc(stride * decoder.output_height, 1));
  if (pixels == nullptr) return false;
  while (decoder.output_scanline < decoder.output_height) {
    JSAMPROW row = pixels + (decoder.output_height - 1 - decoder.output_scanline) * stride;
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  jpeg_finish_decompress(&decoder);
  jpeg_destroy_decompress(&decoder);
  image->assign(pixels, pixels + 1);  // keeps the work from being optimised away
  std::free(pixels);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 10;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> ms;
  std::vector<unsigned char> image;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!Decode(file, &image)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("floor median ms: %.3f\nfloor min ms: %.3f\n", ms[ms.size() / 2], ms.front());
  return 0;
}
