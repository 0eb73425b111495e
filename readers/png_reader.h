// The PNG reader: libpng decodes the stream (the caller's memory read
// directly, a file through the reader's input source), with the
// transformations after which every row is already in a DIB's layout (1, 4
// or 8 bits with a colour table, or 24 bits blue-green-red with any alpha
// composited onto a background), or, for the 16-bit samples and alpha
// channels of an image with a file gamma, as plain samples that the reader
// finishes itself value for value as those transformations would
// (png_samples.h); the reader builds the colour table, places the rows
// bottom-up (pass by pass for an interlaced image), reports progress and
// lets the caller stop.
#pragma once

#include <dibload/dibload.h>

#include <cstdint>
#include <optional>

namespace dibload::readers {

// The longest row of the block that the reader makes: its stride is held in
// 16 bits, so that a 24-bit image may be at most 21,844 pixels wide (stride
// 65,532); at 1, 4 and 8 bits every width of the picture bound fits.
inline constexpr std::uint32_t kMaxPngStride = 0xFFFF;

// The picture bound as it applies to a PNG's header: the absolute limit, and
// the filtered rows (every pass's, when interlaced) against what `dataBytes`
// left after the header can inflate to (nothing: unknown, a stream).
// `pixelBits` is channels x bit depth as the file stores them.
bool PngPictureFits(std::uint32_t width, std::uint32_t height, unsigned pixelBits, bool interlaced,
                    std::optional<std::uint64_t> dataBytes);

// Reads the PNG in `buffer` (when not null) or in the file `fileName` into a
// new DibBlock: 40-byte header, biClrUsed the table size (2, 16, 256; 0 at
// 24 bits), biClrImportant the colours (grey levels, PLTE entries), a grey
// ramp or the palette with mid-grey after it. Gamma: a gAMA chunk is
// corrected for a display of gamma 2.2, so that the common file gamma of
// 1/2.2 leaves the samples as they are. Alpha is composited onto the bKGD
// colour (taken as a colour of the file), or for images with an alpha
// channel onto mid-grey 128 (grey 16 for grey with alpha) as a colour of the
// display.
//
// On success returns 1, stores the DIB depth (1, 4, 8 or 24) in *sourceBits
// and the locked block's address in *dibOut; the caller unlocks and frees it.
// A stop asked by `progress` (answer 0, kept in *continueFlag) still returns
// 1 with the rows read so far and skips the rest of the stream. Failures,
// each shown through ShowLoadError first, everything released: -98 no memory
// for the memory input, -85 the file cannot be opened, -91 no memory for the
// decoder, -86 no memory for the block, and the decoder's own codes:
// DIBLOAD_E_PNG_NOT_PNG, _TRUNCATED, _CORRUPT, _TOO_LARGE (beyond
// the picture bound of readers/picture_bound.h: a side beyond 32,767, more
// than 2^29 pixels, or more filtered row bytes than the data left after the
// header can inflate to; or a stride beyond kMaxPngStride), each before
// anything of the picture's size is allocated; any other decoder failure
// -92. Every failure has its own cause: a chunk refused as absurd earlier
// does not change the code of a later truncation.
short ReadPngImage(const char* fileName, const void* buffer, DWORD bufferLength, short showErrors, short* sourceBits,
                   void** dibOut, short targetBits, short* continueFlag, ProgressCallback progress);

}  // namespace dibload::readers
