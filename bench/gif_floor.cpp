// giflib decoding the first image of a GIF (read into memory once) row by
// row into a new bottom-up buffer of padded 8-bit rows, for `dibload bench`'s
// decode figure of TGif to be compared with. Prints the median and least
// milliseconds of `repeat` decodes.
//
//   gif_floor FILE [repeat]
#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "floor_main.h"
#include "giflib_floor.h"

namespace {

bool Decode(const std::vector<unsigned char>& file, unsigned char* sink) {
  return giflib_floor::DecodeFirstImage(file, [&](GifFileType* gif) {
    const int width = gif->Image.Width, height = gif->Image.Height;
    const std::size_t stride = (std::size_t(width) + 3) / 4 * 4;
    // A new image each time, as every load hands one out.
    FreshImage image(stride * height);
    unsigned char* pixels = image.data();
    if (pixels == nullptr) return false;
    for (int y = 0; y < height; ++y) DGifGetLine(gif, pixels + (height - 1 - y) * stride, width);
    *sink ^= pixels[0];
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  unsigned char sink = 0;
  return FloorMain(argc, argv, "giflib", [&](const std::vector<unsigned char>& file) { return Decode(file, &sink); });
}
