// The one rule that bounds every picture before its first large allocation.
//
// Two limits hold together. The absolute one: no side beyond 32,767 pixels
// and no picture beyond 2^29 pixels (what a block and a device bitmap can
// hold). The data one: when the input's length is known (a file that can
// seek, the caller's memory block), a picture may not need more than its
// compressed data can make, at the format's greatest expansion per byte of
// data left after the header. A picture that fails either is refused with
// the format's too-large code before anything of its size is allocated. On a
// stream whose length is unknown only the absolute limit holds; readers then
// grow their buffers as the data arrives, never ahead of it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/dib_formats.h"

namespace dibload::readers {

inline constexpr std::uint32_t kMaxPictureSide = 32767;

// The greatest expansion of each kind of compressed data, per byte of input.
// Deflate makes at most about 1,032 bytes of output per byte of input (a
// run of 258-byte matches at one bit a code), counted in bytes of filtered
// rows. LZW with 12-bit codes and strings up to 4,096 long makes less than
// 4,096 pixels a byte. A Huffman-coded JPEG of one scan needs at least one
// bit a block for its DC value and one for its end of block, so a grey
// picture makes at most 256 pixels a byte and a subsampled colour one about
// 170 (flat pictures with optimised tables reach that; real files far less:
// the corpus's densest makes 49): 1,024 is far past any real file.
// Arithmetic coding, and progressive scans of one subsampled component, can
// make far more of a flat picture (millions a byte), so pictures up to
// kJpegFloorPixels pass whatever their data: a block and coefficients of
// that size are cheap.
inline constexpr std::uint64_t kDeflateBytesPerByte = 1032;
inline constexpr std::uint64_t kLzwPixelsPerByte = 4096;
inline constexpr std::uint64_t kJpegPixelsPerByte = 1024;
inline constexpr std::uint64_t kJpegFloorPixels = std::uint64_t{1} << 20;

// True when width x height is within the absolute limit (sides and pixels).
constexpr bool WithinAbsoluteBound(std::uint64_t width, std::uint64_t height) {
  return width <= kMaxPictureSide && height <= kMaxPictureSide && width * height <= platform::kMaxPicturePixels;
}

// True when `dataBytes` of compressed data (unknown: nothing) can make
// `needed` units of output at `unitsPerByte` at most; `floorUnits` is what
// any input may make however short it is (a small picture in a tiny file).
constexpr bool DataCanMake(std::uint64_t needed, std::optional<std::uint64_t> dataBytes, std::uint64_t unitsPerByte,
                           std::uint64_t floorUnits = 0) {
  if (!dataBytes) return true;
  if (needed <= floorUnits) return true;
  // Compared by division so that no product of a header field overflows.
  return (needed - 1) / unitsPerByte < *dataBytes;
}

// Both rules: the absolute limit, then what the data can make in pixels.
constexpr bool PictureFits(std::uint64_t width, std::uint64_t height, std::optional<std::uint64_t> dataBytes,
                           std::uint64_t pixelsPerByte, std::uint64_t floorPixels = 0) {
  return WithinAbsoluteBound(width, height) && DataCanMake(width * height, dataBytes, pixelsPerByte, floorPixels);
}

}  // namespace dibload::readers
