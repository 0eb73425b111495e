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

namespace {

struct Memory {
  const std::vector<unsigned char>* bytes;
  std::size_t at = 0;
};

int ReadMemory(GifFileType* gif, GifByteType* out, int count) {
  auto* m = static_cast<Memory*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(std::size_t(count), m->bytes->size() - m->at);
  std::memcpy(out, m->bytes->data() + m->at, n);
  m->at += n;
  return int(n);
}

bool Decode(const std::vector<unsigned char>& file, unsigned char* sink) {
  Memory memory{&file};
  int error = 0;
  GifFileType* gif = DGifOpen(&memory, ReadMemory, &error);
  if (gif == nullptr) return false;
  bool done = false;
  GifRecordType record;
  while (!done && DGifGetRecordType(gif, &record) == GIF_OK && record != TERMINATE_RECORD_TYPE) {
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      if (DGifGetExtension(gif, &code, &extension) != GIF_OK) break;
      while (extension != nullptr && DGifGetExtensionNext(gif, &extension) == GIF_OK) {
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) != GIF_OK) break;
    const int width = gif->Image.Width, height = gif->Image.Height;
    const std::size_t stride = (std::size_t(width) + 3) / 4 * 4;
    // A new image each time, as every load hands one out.
    FreshImage image(stride * height);
    unsigned char* pixels = image.data();
    if (pixels == nullptr) break;
    for (int y = 0; y < height; ++y) DGifGetLine(gif, pixels + (height - 1 - y) * stride, width);
    *sink ^= pixels[0];
    done = true;
  }
  DGifCloseFile(gif, &error);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned char sink = 0;
  return FloorMain(argc, argv, "giflib", [&](const std::vector<unsigned char>& file) { return Decode(file, &sink); });
}
