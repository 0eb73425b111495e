// PNGs for the tests: small ones made to order with libpng's writer, and
// libpng itself as the oracle of what a PNG load must show.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "tests/support/test_support.h"

namespace dibload::test {

struct PngSpec {
  int width = 1;
  int height = 1;
  int colorType = 0;  // PNG_COLOR_TYPE_*
  int bitDepth = 8;
  bool interlaced = false;
  std::vector<std::uint32_t> palette;  // 0xRRGGBB
  std::optional<std::uint16_t> backgroundGrey;  // a bKGD chunk (grey images)
  double gamma = 0;                             // a gAMA chunk when not 0
  int significantBits = 0;                      // an sBIT chunk (every channel) when not 0
  // A bKGD chunk of colour (red, green, blue; grey images take the first),
  // and a tRNS colour of a grey or colour image, alike.
  std::optional<std::array<std::uint16_t, 3>> backgroundColour;
  std::optional<std::array<std::uint16_t, 3>> transparentColour;
  // Sample c (0 = first channel) of pixel x of picture row y (0 = top).
  std::function<unsigned(int x, int y, int c)> sample = [](int, int, int) { return 0u; };
};

Bytes MakePng(const PngSpec& spec);

// PNGs put together chunk by chunk, for headers and lengths that a writer
// would refuse to make: a chunk with its length and CRC (a declared length
// other than the data's when given, the CRC of what is written), an IHDR's
// data, and the signature before chunks.
Bytes PngChunk(const char* type, const Bytes& data, std::optional<std::uint32_t> declaredLength = std::nullopt);
Bytes IhdrData(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, bool interlaced = false);
Bytes PngOfChunks(std::initializer_list<Bytes> chunks);
// Where chunk `type` starts (at its length field) in a PNG, or nothing.
std::optional<std::size_t> FindChunk(const Bytes& png, const char* type);

// What the image of a PNG must be, decoded by libpng with the requests of the
// library's reader (packing 2-bit samples, stripping 16-bit ones, gamma for a
// 2.2 display, the bKGD colour as a colour of the file, or mid-grey 128 (grey
// 16) as a colour of the display for images with alpha) but with libpng's
// own interlace handling and whole-image read, turned into colours by the
// usual rules: grey levels replicated to 8 bits, palette entries as libpng
// keeps them (mid-grey past the palette). `plain` tells that no gamma,
// background or transparency applies, so that any decoder must agree.
struct PngOracle {
  bool ok = false;
  bool plain = false;
  Rgb image;
};
PngOracle DecodeWithLibpng(const Bytes& file);

}  // namespace dibload::test
