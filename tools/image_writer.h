// Reading a device bitmap back and making a BMP or PNG file of it.
#pragma once

#include <dibload/dibload.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dibload::tools {

struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The pixels as GetDIBits gives them at 24 bits, in a BMP file's own
  // layout: bottom row first, blue-green-red, rows padded (with zeros) to a
  // multiple of four bytes.
  std::vector<std::uint8_t> bgr;
  std::size_t stride = 0;
  // Set when every pixel is a colour of the palette: the picture then is
  // written as a palette image of `bits` (1, 4 or 8) per pixel.
  unsigned bits = 24;
  std::vector<PALETTEENTRY> palette;
  std::vector<std::uint8_t> indices;  // bottom row first, one a pixel, `width` a row
};

// Reads `bitmap` back at 24 bits; with a palette whose colours hold every
// pixel, also as indices into it. False when the bitmap cannot be read.
bool ReadPicture(HBITMAP bitmap, HPALETTE palette, Picture* picture);

// The picture as the bytes of a BMP file (at the picture's depth, bottom-up)
// or of a PNG file (libpng), for an OutputFile to write. False when libpng
// fails or memory runs out.
bool EncodeBmp(const Picture& picture, std::vector<std::uint8_t>* file);
bool EncodePng(const Picture& picture, std::vector<std::uint8_t>* file);

}  // namespace dibload::tools
