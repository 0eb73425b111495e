// GIF: TGif, the library's own decoder, which the GIF entry points drive for
// one load, and the two scans that read a stream's descriptive fields.
#pragma once

#include <dibload/dibload.h>

#include <istream>

namespace dibload::readers {

// The load's result when the decoder gave no image: its code when negative,
// -92 for 0 or any positive value.
constexpr short GifLoadCode(short decoderCode) { return decoderCode < 0 ? decoderCode : short{DIBLOAD_E_DECODER}; }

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
