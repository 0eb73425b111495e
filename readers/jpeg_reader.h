// The JPEG reader: libjpeg decodes, fed through the reader's own data source
// over the input; the rows go straight into the block, bottom-up, blue-green-
// red for colour. Colour images give 24-bit blocks, grey ones 8-bit blocks
// with a grey ramp; CMYK and YCCK images are brought to RGB, their samples
// taken as stored inverted (as Adobe writes them, with or without its
// marker).
#pragma once

#include <dibload/dibload.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <optional>

struct jpeg_decompress_struct;

namespace dibload::readers {

// Installs on `decoder` a data source that hands the library the bytes of
// `input` (an open InputSource) in chunks of `buffer` (`bytes` long, the
// caller's, outliving the decoding) and skips forward as asked. When the
// input ends it lends the library one end-of-image marker, but only once
// the header has been read and never inside a marker segment; whatever the
// library needs beyond that ends the decoding through the library's error
// exit with its code for a premature end of data.
class InputSource;
void SetJpegSource(jpeg_decompress_struct* decoder, InputSource* input, std::uint8_t* buffer, std::size_t bytes);
// The same with a buffer from the library's memory pool, for a reading of
// the header alone.
void SetJpegSource(jpeg_decompress_struct* decoder, InputSource* input);

// The bound rule (picture_bound.h) for the picture whose header `decoder`
// has read, its output size calculated: the output's sides and pixels, a
// picture held whole as coefficients (progressive, or of several scans) at
// its full size too, and the full picture's pixels against `dataBytes`, the
// data after the header (nothing: not known, the limit alone).
bool JpegPictureFits(const jpeg_decompress_struct& decoder, std::optional<std::uint64_t> dataBytes);
// The bytes after the header that `decoder` has read from `input` through
// SetJpegSource, given `inputBytes`, the input's length asked before the
// first read (a file stream that has met its end no longer tells it);
// nothing when that is not known.
std::optional<std::uint64_t> JpegDataAfterHeader(const jpeg_decompress_struct& decoder, const InputSource& input,
                                                 std::optional<std::uint64_t> inputBytes);

// Decodes the JPEG in `buffer` (when not null) or in the file `fileName` at
// 1/`scale` of its size (values below 1 count as 1) into a new DibBlock.
// *isColor receives 1 for a 24-bit block (colour, and CMYK or YCCK brought to
// RGB, the inverted CMYK of Adobe files undone), 0 for an 8-bit grey one
// whose table is the grey ramp. *dibOut is written only once the block exists,
// locked; the caller frees it.
//
// Returns 1 (also after a stop by `progress`, and when every row was read and
// only the file's tail fails: a marker that may not follow the scan); the
// library's message code (0 or positive, never 1: a code 1 becomes
// DIBLOAD_E_DECODER) when the library fails in the header or in a row: after
// a row failure with rows delivered the block is handed back with those rows
// at the top and zeros below, and *continueFlag is 0; before the first row,
// no block. The data of a single scan ends where the input ends or a marker
// other than a restart marker cuts it (the library's code for a premature
// end). A file of several scans (progressive ones) cut short after its first
// scan loads whole at the detail its complete scans give, result 1. The
// reader's own failures, shown through ShowLoadError, no block: -85, -98,
// -86, -91 (no memory for the decoder, its buffers or arrays), and
// DIBLOAD_E_JPEG_TOO_LARGE for a picture beyond the bound rule
// (picture_bound.h: the output's sides and pixels; the full picture's pixels
// against its data after the header, on a stream against the part of it
// read ahead; a picture held whole as coefficients against the absolute
// limit too). With showErrors 1 the library's own
// message for its failure is shown in the box; its warnings never are, and
// nothing is printed.
short ReadJpegImage(const char* fileName, const void* buffer, DWORD bufferLength, short* isColor, short scale,
                    short showErrors, short targetBits, void** dibOut, short* continueFlag, ProgressCallback progress);

}  // namespace dibload::readers
