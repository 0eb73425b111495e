#include "readers/image_format.h"

#include <cstring>

#include "readers/input_source.h"

namespace dibload::readers {
namespace {

struct Signature {
  ImageFormat format;
  const char* bytes;
  std::size_t length;
};

// The shortest prefixes that tell the formats apart and that every file of
// the format starts with: a JPEG's start-of-image marker followed by the
// next marker's FF, PNG's first four signature bytes, the GIF versions'
// common "GIF8". The readers judge the rest of their signatures themselves.
constexpr Signature kSignatures[] = {
    {ImageFormat::kBmp, "BM", 2},
    {ImageFormat::kJpeg, "\xFF\xD8\xFF", 3},
    {ImageFormat::kPng, "\x89PNG", 4},
    {ImageFormat::kGif, "GIF8", 4},
};
static_assert(DIBLOAD_SIGNATURE_BYTES == 4);

}  // namespace

ImageFormat FormatOf(const void* bytes, std::size_t length) {
  if (bytes == nullptr) return ImageFormat::kUnknown;
  for (const Signature& s : kSignatures) {
    if (length >= s.length && std::memcmp(bytes, s.bytes, s.length) == 0) return s.format;
  }
  return ImageFormat::kUnknown;
}

ImageFormat FormatOfFile(const char* fileName, short* code) {
  InputSource input(fileName, nullptr, 0, code);
  if (*code != DIBLOAD_OK) return ImageFormat::kUnknown;
  unsigned char head[DIBLOAD_SIGNATURE_BYTES] = {};
  const std::size_t got = input.Read(head, sizeof head);
  return FormatOf(head, got);
}

}  // namespace dibload::readers
