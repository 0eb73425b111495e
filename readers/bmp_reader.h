// The BMP reader: a BMP file already holds a packed DIB behind its 14-byte
// file header, so the reader decodes nothing. It checks the headers and
// copies the image into a new DibBlock in chunks of 30,720 bytes, reporting
// progress after each.
#pragma once

#include <dibload/dibload.h>

namespace dibload::readers {

inline constexpr std::uint32_t kBmpChunkBytes = 30720;
// The largest block that the reader makes (2 GiB - 1): a 24-bit picture of
// about 715 million pixels, 30,000 x 23,000 for instance.
inline constexpr std::uint64_t kMaxBlockBytes = 0x7FFFFFFF;
// Run-length data decodes to plain rows of at most 1,024 times its own size,
// or 64 MiB: runs give at most 127 pixels for 2 bytes, and only files made
// of end-of-line and delta codes go further.
inline constexpr std::uint64_t kMaxRleGrowth = 1024;
inline constexpr std::uint64_t kRleFloorBytes = 64ull << 20;

// Reads the BMP in `buffer` (when not null) or in the file `fileName` into a
// new DibBlock. The block always has a 40-byte header, positive biHeight
// (top-down files are turned bottom-up), biClrUsed giving exactly the colour
// entries that precede the pixels (bit-field masks counted as three), the
// colour table as RGBQUADs (OS/2 files' 3-byte entries widened) and the pixels
// as stored, uncompressed or run-length encoded (biSizeImage then gives the
// bytes of RLE data). Bytes that the input does not hold stay zero.
//
// On success returns 1, stores the file's bit depth in *sourceBits and the
// locked block's address in *dibOut; the caller unlocks and frees it. A stop
// asked by `progress` (answer 0, kept in *continueFlag) still returns 1 with
// the bytes copied so far. Failures, each shown through ShowLoadError first:
// -98 no memory for the memory input, -85 the file cannot be opened, -90 not
// a BMP that can be loaded, -86 no memory for the block (or a block beyond
// kMaxBlockBytes), -91 no memory for the work buffer (or for the stream:
// input that cannot seek, a pipe, is read forward, and from the pixels on
// held in memory as far as the picture can use it, never more than a block
// can hold).
short ReadBmpImage(const char* fileName, const void* buffer, DWORD bufferLength, short showErrors, short* sourceBits,
                   void** dibOut, short targetBits, short* continueFlag, ProgressCallback progress);

// What the headers of a BMP tell, read by the reader's own rules (the same
// refusals, before anything of the picture's size is allocated): its size
// and the depth and colour-table entries of the block that a load delivers
// at its own colours (16- and 32-bit pixels as 24, run lengths unpacked).
struct BmpHeaderFacts {
  std::uint32_t width = 0, height = 0;
  short deliveredBits = 0;
  std::uint32_t deliveredColors = 0;
};
class InputSource;
// Reads from the start of `input`; 1, -90, -86 or -91 as ReadBmpImage.
short ReadBmpHeaders(InputSource& input, BmpHeaderFacts* facts);

}  // namespace dibload::readers
