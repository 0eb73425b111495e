#include "readers/image_format.h"

#include <cstring>
#include <istream>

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

namespace {

bool HoldWhole(std::istream& stream, HeldStream* held) {
  std::size_t capacity = 0;
  for (;;) {
    if (held->size == capacity) {
      const std::size_t grown = capacity == 0 ? std::size_t{1} << 16 : capacity * 2;
      // What a memory load can take: a DWORD's worth.
      if (grown > 0xFFFFFFFFu) return false;
      platform::HeapArray<std::uint8_t> bigger(grown);
      if (!bigger) return false;
      if (held->size > 0) std::memcpy(bigger.get(), held->bytes.get(), held->size);
      held->bytes.swap(bigger);
      capacity = grown;
    }
    stream.read(reinterpret_cast<char*>(held->bytes.get() + held->size),
                static_cast<std::streamsize>(capacity - held->size));
    const auto got = static_cast<std::size_t>(stream.gcount());
    held->size += got;
    if (got == 0 || stream.eof()) return true;
  }
}

}  // namespace

ImageFormat FormatOfFile(const char* fileName, short* code, HeldStream* held) {
  InputSource input(fileName, nullptr, 0, code);
  if (*code != DIBLOAD_OK) return ImageFormat::kUnknown;
  std::istream* stream = input.FileStream();
  if (stream->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in) == std::streampos(-1)) {
    if (!HoldWhole(*stream, held)) {
      *code = DIBLOAD_E_NO_WORK_MEMORY;
      held->bytes.Reset(0);
      held->size = 0;
      return ImageFormat::kUnknown;
    }
    return FormatOf(held->bytes.get(), held->size);
  }
  unsigned char head[DIBLOAD_SIGNATURE_BYTES] = {};
  const std::size_t got = input.Read(head, sizeof head);
  return FormatOf(head, got);
}

}  // namespace dibload::readers
