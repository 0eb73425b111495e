// Files whose headers name a large picture (20,000 x 20,000 for instance)
// and which hold just enough for every reader to believe them, made in
// memory: for the facts' tests and benchmark, which must answer from the
// headers without anything of the picture's size.
#pragma once

#include <cstdint>
#include <vector>

namespace dibload::test {

using Bytes = std::vector<std::uint8_t>;

// A 1-bit BMP with half of its pixel data (what the reader asks of a file
// cut short), zero.
Bytes LargeBmp(std::uint32_t width, std::uint32_t height);
// A grey 1-bit PNG up to its first IDAT chunk's header, then the end.
Bytes LargePng(std::uint32_t width, std::uint32_t height);
// A grey baseline JPEG's headers (tables, frame, scan header) naming the
// size, then one byte of scan and the end: the headers' reader stops at the
// scan.
Bytes LargeJpeg(std::uint16_t width, std::uint16_t height);
// A GIF of a 2-colour screen and one image of the size, with the image
// data that its LZW bound asks for (arbitrary bytes, in 255-byte
// sub-blocks), then the trailer.
Bytes LargeGif(std::uint16_t width, std::uint16_t height);

}  // namespace dibload::test
