// Reading a device bitmap back and making a BMP or PNG file of it.
#pragma once

#include <dibload/dibload.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dibload::tools {

struct Picture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;  // top row first, 3 bytes a pixel
  // Set when every pixel is a colour of the palette: the picture then is
  // written as a palette image of `bits` (1, 4 or 8) per pixel.
  unsigned bits = 24;
  std::vector<PALETTEENTRY> palette;
  std::vector<std::uint8_t> indices;  // top row first, one a pixel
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
