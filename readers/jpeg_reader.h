// The JPEG reader: libjpeg decodes, fed through the reader's own data source
// over the input; the rows go straight into the block, bottom-up, blue-green-
// red for colour. Colour images give 24-bit blocks, grey ones 8-bit blocks
// with a grey ramp; CMYK and YCCK images are brought to RGB.
#pragma once

#include <dibload/dibload.h>

#include <csetjmp>

struct jpeg_decompress_struct;

namespace dibload::readers {

// The largest width and height after scaling that the block's layout holds.
inline constexpr std::uint32_t kMaxJpegSide = 32767;

// Installs on `decoder` a data source that hands the library the bytes of
// `input` (an open InputSource) in chunks of its own buffer (from the
// library's memory pool) and skips forward as asked. When the input ends
// before the library has what it needs, it ends the decoding through the
// library's error exit with the library's code for a premature end of data,
// rather than feeding it a made-up end.
class InputSource;
void SetJpegSource(jpeg_decompress_struct* decoder, InputSource* input);

// Decodes the JPEG in `buffer` (when not null) or in the file `fileName` at
// 1/`scale` of its size (values below 1 count as 1) into a new DibBlock.
// *isColor receives 1 for a 24-bit block (colour, and CMYK or YCCK brought to
// RGB, the inverted CMYK of Adobe files undone), 0 for an 8-bit grey one
// whose table is the grey ramp. *dibOut is written only once the block exists,
// locked; the caller frees it.
//
// Returns 1 (also after a stop by `progress`); the library's message code
// (0 or positive, never 1: a code 1 becomes DIBLOAD_E_DECODER) when the
// library fails in the header or in a row: after a row failure the block is
// handed back with the rows read so far at the top and zeros below, and
// *continueFlag is 0. The reader's own failures, shown through ShowLoadError,
// no block: -85, -98, -86, and DIBLOAD_E_JPEG_TOO_LARGE for a side beyond
// kMaxJpegSide after scaling (or more than 2^29 pixels). With showErrors 1 the
// library's own message for its failure is shown in the box; its warnings
// never are, and nothing is printed.
short ReadJpegImage(const char* fileName, const void* buffer, DWORD bufferLength, short* isColor, short scale,
                    short showErrors, short targetBits, void** dibOut, short* continueFlag, ProgressCallback progress);

}  // namespace dibload::readers
