// giflib reading a GIF held in memory up to its first image: the part of
// the floor programs' decode that is the same for all of them; what is done
// with the image's rows is theirs.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace giflib_floor {

struct Memory {
  const std::vector<std::uint8_t>* bytes;
  std::size_t at = 0;
};

inline int ReadMemory(GifFileType* gif, GifByteType* out, int count) {
  auto* m = static_cast<Memory*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(std::size_t(count), m->bytes->size() - m->at);
  std::memcpy(out, m->bytes->data() + m->at, n);
  m->at += n;
  return int(n);
}

// Opens `file`, passes over the extensions before its first image, reads
// that image's descriptor and hands giflib to `readImage`, which reads the
// rows and says whether it could; false as well where giflib fails first.
template <class ReadImage>
bool DecodeFirstImage(const std::vector<std::uint8_t>& file, ReadImage readImage) {
  Memory memory{&file};
  int error = 0;
  GifFileType* gif = DGifOpen(&memory, ReadMemory, &error);
  if (gif == nullptr) return false;
  bool done = false;
  GifRecordType record;
  while (DGifGetRecordType(gif, &record) == GIF_OK && record != TERMINATE_RECORD_TYPE) {
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* extension = nullptr;
      if (DGifGetExtension(gif, &code, &extension) != GIF_OK) break;
      while (extension != nullptr && DGifGetExtensionNext(gif, &extension) == GIF_OK) {
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE && DGifGetImageDesc(gif) == GIF_OK) done = readImage(gif);
    break;
  }
  DGifCloseFile(gif, &error);
  return done;
}

}  // namespace giflib_floor
