// Which of the four formats an image is, from its first bytes: the one rule
// that the any-image loads, the facts and the tool share. The name of a file
// is never looked at.
#pragma once

#include <dibload/dibload.h>

#include <cstddef>
#include <cstdint>

#include "platform/heap.h"

namespace dibload::readers {

enum class ImageFormat : short {
  kUnknown = DIBLOAD_FORMAT_UNKNOWN,
  kBmp = DIBLOAD_FORMAT_BMP,
  kJpeg = DIBLOAD_FORMAT_JPEG,
  kPng = DIBLOAD_FORMAT_PNG,
  kGif = DIBLOAD_FORMAT_GIF,
};

// The format whose signature the first `length` bytes (at most
// DIBLOAD_SIGNATURE_BYTES are read) start with; kUnknown for none, and for
// bytes that stop before a whole signature.
ImageFormat FormatOf(const void* bytes, std::size_t length);

// The bytes of a file that cannot seek (a pipe, a FIFO, a terminal), read
// whole: its first bytes cannot be read twice, so a load takes the rest of
// its road from memory.
struct HeldStream {
  platform::HeapArray<std::uint8_t> bytes;
  std::size_t size = 0;
};

// The format of the file `fileName` from its first bytes; *code receives 1,
// -85 when the file cannot be opened (a directory included), or -91 when a
// stream cannot be held. A file that cannot seek is read whole into *held
// (held->bytes then not empty).
ImageFormat FormatOfFile(const char* fileName, short* code, HeldStream* held);

}  // namespace dibload::readers
