// GIF: TGif, the library's own decoder, which the GIF entry points drive for
// one load, and the two scans that read a stream's descriptive fields.
#pragma once

#include <dibload/dibload.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <optional>

#include "readers/picture_bound.h"

namespace dibload::readers {

// The load's result when the decoder gave no image: its code when negative,
// -92 for 0 or any positive value.
constexpr short GifLoadCode(short decoderCode) { return decoderCode < 0 ? decoderCode : short{DIBLOAD_E_DECODER}; }

// The rules by which the decoder takes a stream's first image, written once
// so that the facts answer as a load does.

// The longest LZW code.
inline constexpr unsigned kGifMaxCodeBits = 12;

// The most data bytes that an image of `pixels` pixels can use. Every code
// but the clear and end codes gives at least one pixel, and a clear code
// right after another changes nothing: the image's codes are at most one a
// pixel, a clear code before each, and the end code, of 12 bits at most.
// Data past that cannot add a pixel (unless it repeats clear codes, which
// no encoder does) and is not read, so that a stream whose image data never
// ends is not held in memory without bound.
constexpr std::uint64_t GifMaxUsefulDataBytes(std::uint64_t pixels) {
  return ((2 * pixels + 1) * kGifMaxCodeBits + 7) / 8;
}

// The first image's descriptor and code size (-1 when the input ended
// before it), with the logical screen it is placed on.
struct GifImageShape {
  std::uint32_t screenWidth = 0, screenHeight = 0;
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  int minimumCodeSize = -1;
  // The canvas: the screen, grown to hold the image.
  std::uint32_t CanvasWidth() const { return std::max(screenWidth, left + width); }
  std::uint32_t CanvasHeight() const { return std::max(screenHeight, top + height); }
};

// 0 when the decoder takes the image, else its refusal: DIBLOAD_E_GIF_CORRUPT
// for an empty image or no code size, _CODE_SIZE for 0 or 12 or more (sizes
// 1 to 11 leave room in the 12-bit table for the clear and end codes and for
// strings), _TOO_LARGE for a canvas beyond the bound of a picture or,
// once `dataBytes` of the image's data are read (as far as
// GifMaxUsefulDataBytes), an image beyond what they can make.
inline short GifImageRefusal(const GifImageShape& s, std::optional<std::uint64_t> dataBytes) {
  if (s.minimumCodeSize < 0 || s.width == 0 || s.height == 0) return DIBLOAD_E_GIF_CORRUPT;
  if (s.minimumCodeSize == 0 || s.minimumCodeSize >= static_cast<int>(kGifMaxCodeBits)) {
    return DIBLOAD_E_GIF_CODE_SIZE;
  }
  if (!WithinPictureBound(s.CanvasWidth(), s.CanvasHeight())) return DIBLOAD_E_GIF_TOO_LARGE;
  if (!DataCanMake(std::uint64_t{s.width} * s.height, dataBytes, kLzwPixelsPerByte, kLzwPixelsPerByte)) {
    return DIBLOAD_E_GIF_TOO_LARGE;
  }
  return 0;
}

}  // namespace dibload::readers

// Decodes the first image of a GIF stream (87a or 89a) into a DibBlock: a
// canvas the size of the logical screen (grown to hold the image when the
// screen is smaller or zero) with the image at its offset; what the image
// does not cover, and its pixels of a graphic control extension's
// transparent index, take the screen's background index when there is a
// global table, else the transparent index (or 0). 1 bit for a table of 2
// entries, 4 for up to 16, 8 otherwise; the colour table is the image's
// (local, else global), biClrUsed its size; a stream without any table gets a
// grey ramp of its code size. Indices that the depth cannot hold become 0.
//
// The stream is read through the source given (exactly one of the two), which
// stays its owner's. Decode hands out the block unlocked (the caller's from
// then on) or 0; data that ends or turns corrupt after at least one row still
// gives the rows decoded so far (the rest background), and so does a stop
// through `progress` (ContinueFlag then holds the answer). LZW code sizes 1
// to 11 decode (literal codes past 255 are index 0). The image data is read
// only as far as the image can use it (see MaxUsefulDataBytes), before
// anything of the picture's size is allocated. ErrorCode after a 0:
// DIBLOAD_E_GIF_NOT_GIF, _NO_IMAGE, _CORRUPT (before any row), _TOO_LARGE
// (a canvas beyond the bound of every picture, or an image beyond what its
// data can make: 4,096 pixels a byte), _CODE_SIZE (0, or 12 or more), -86
// (no memory for the block) or -91 (no memory for the decoder's storage,
// the image data's buffer among it). Progress: about 25 calls an image,
// each with its own percentage, on the whole scale when no colour reduction
// will follow and on its first third otherwise.
class TGif {
 public:
  TGif(std::istream* file, TMemAccess* memory, short targetBits, ProgressCallback progress, short showErrors);
  ~TGif();
  TGif(const TGif&) = delete;
  TGif& operator=(const TGif&) = delete;

  // Made with the library's heap, so that the load's allocations can be
  // counted and failed in tests; null when there is no memory.
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
  static void operator delete(void* object) noexcept;

  HGLOBAL Decode();
  short BitCount() const { return bitCount_; }
  short ContinueFlag() const { return continueFlag_; }
  short ErrorCode() const { return errorCode_; }

 private:
  std::istream* file_;
  TMemAccess* memory_;
  short targetBits_;
  ProgressCallback progress_;
  short bitCount_ = 0;
  short continueFlag_ = 1;
  short errorCode_ = 0;
};
