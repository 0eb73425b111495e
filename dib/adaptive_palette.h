// Choosing the colours of an image: at most `maxColors` entries that keep
// its picture as close as they can in squared RGB distance.
#pragma once

#include <cstdint>

#include "dib/color_search.h"

namespace dibload::dib {

// The 24-bit pixels of an image: rows bottom-up, blue-green-red.
struct PixelRows {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0, height = 0, stride = 0;
  const std::uint8_t* Row(std::uint32_t y) const { return pixels + std::size_t{y} * stride; }
};

// The image's own colours when it has at most `maxColors` of them; their
// count, or 0 when there are more.
unsigned ExactColors(const PixelRows& image, unsigned maxColors, Rgb8* palette);

// An adaptive palette of at most `maxColors` (2..256) entries: a variance-
// minimising split of the colour cube (Wu's method, on a 32-level histogram
// a channel), refined by weighted k-means passes over the histogram's cells.
// Returns the count, or 0 when there is no memory. Without `refined` the
// split's boxes are the palette, as they are before the k-means passes.
unsigned AdaptivePalette(const PixelRows& image, unsigned maxColors, Rgb8* palette, bool refined = true);

}  // namespace dibload::dib
