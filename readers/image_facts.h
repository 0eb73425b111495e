// An image's facts from its headers alone: what a load would deliver (size,
// depth, colour table) and what the file says about itself (transparency,
// interlacing, a JPEG's colour space and EXIF orientation, a GIF's images),
// without decoding a pixel and without an allocation of the picture's size.
// The refusals are the loads' own: a header that a load refuses gives its
// code here.
#pragma once

#include <dibload/dibload.h>

namespace dibload::readers {

class InputSource;

// Fills every field of *facts but `size` from the image in `buffer` (when
// not null) or in the file `fileName`; a JPEG's width and height are those
// at 1/`scale` (values below 1 count as 1), as LoadJpegMemory makes them.
// Returns 1 or the code of the refusal (see ReadImageFactsFile); nothing is
// shown.
short ReadFacts(const char* fileName, const void* buffer, DWORD bufferLength, short scale, DibloadImageFacts* facts);

// A JPEG's EXIF orientation (1..8) from the payload of an APP1 marker (what
// follows its length), or 0 when it is not an EXIF block or records none.
short ExifOrientation(const unsigned char* payload, std::size_t length);

}  // namespace dibload::readers
