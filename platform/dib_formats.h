// What both the stand-in's decoder and the BMP reader must agree on about DIB
// encodings, written once: the run-length encodings of 4- and 8-bit DIBs
// (BI_RLE4, BI_RLE8) and the rule for bit-field masks. The stand-in decodes
// with them; the reader checks a file with them before handing it on, so that
// every image it accepts makes a device bitmap.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dibload::platform {

// Little-endian fields of DIB and BMP headers, read byte by byte (headers
// need not be aligned).
inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

// The largest picture that the library and the stand-in's device bitmaps
// take, in pixels: 2^29 (536 million, 23,170 x 23,170 for instance). A device
// runs out of memory long before 2^31 pixels, and a tiny run-length-encoded
// file can describe a huge picture.
inline constexpr std::uint64_t kMaxPicturePixels = 1ull << 29;

// Bytes in one row of a DIB: width x bits rounded up to whole 32-bit words.
// Unchecked; the library's sizes go through dib::RowStride, which adds the
// limits.
constexpr std::uint64_t DibRowBytes(std::uint64_t width, unsigned bits) { return (width * bits + 31) / 32 * 4; }

// A BI_BITFIELDS mask of a `bits`-per-pixel DIB (16 or 32): one run of set
// bits that fits the pixel.
inline bool IsUsableMask(std::uint32_t mask, unsigned bits) {
  if (mask == 0 || (bits == 16 && mask > 0xFFFF)) return false;
  const std::uint32_t shifted = mask >> std::countr_zero(mask);
  return (shifted & (shifted + 1)) == 0;
}

// The masks of an uncompressed 16- or 32-bit DIB (5-5-5 and 8-8-8), in the
// order red, green, blue.
struct ChannelMasks {
  std::uint32_t red = 0, green = 0, blue = 0;
};
constexpr ChannelMasks DefaultMasks(unsigned bits) {
  return bits == 16 ? ChannelMasks{0x7C00, 0x03E0, 0x001F} : ChannelMasks{0xFF0000, 0xFF00, 0xFF};
}

// One colour channel under a usable mask, widened to 8 bits by repeating its
// bits (5 bits abcde become abcdeabc), so that the channel's full value is
// white. A zero mask reads as 0.
class MaskedChannel {
 public:
  explicit MaskedChannel(std::uint32_t mask)
      : mask_(mask), shift_(mask ? std::countr_zero(mask) : 0), width_(std::popcount(mask)) {}
  std::uint32_t operator()(std::uint32_t pixel) const {
    if (width_ == 0) return 0;
    const std::uint32_t value = (pixel & mask_) >> shift_;
    if (width_ >= 8) return value >> (width_ - 8);
    std::uint32_t repeated = 0;
    unsigned filled = 0;
    for (; filled < 8; filled += width_) repeated = repeated << width_ | value;
    return repeated >> (filled - 8);
  }

 private:
  std::uint32_t mask_;
  unsigned shift_;
  unsigned width_;
};

// Walks `length` bytes of RLE data for an image of width x height pixels at
// `bits` (4 or 8) per pixel, calling put(x, row, index) for each pixel it
// sets; rows are counted in storage order, 0 being the bottom one. Pixels that
// the data skips (end of line, delta, end of bitmap, data that ends early)
// are not visited. A row holds as many pixels as its stride has room for:
// encoders that count the padding as pixels are common, and what lands there
// is dropped. Returns false for data that would go further: a run past the
// end of its row's stride, a delta past it or past the top, or pixels after
// the last row. Never reads outside [data, data + length). `endOfBitmap`,
// when given, tells whether the walk stopped at an end-of-bitmap code: the
// data after it is never looked at.
template <class Put>
bool WalkRle(const std::uint8_t* data, std::size_t length, std::uint32_t width, std::uint32_t height, int bits,
             Put&& put, bool* endOfBitmap = nullptr) {
  if (endOfBitmap != nullptr) *endOfBitmap = false;
  std::size_t at = 0;
  std::uint32_t x = 0;
  std::uint32_t row = 0;
  const std::uint32_t rowPixels = static_cast<std::uint32_t>(DibRowBytes(width, bits) * 8 / bits);
  auto room = [&](std::uint32_t count) { return row < height && count <= rowPixels - x; };
  auto set = [&](std::uint32_t column, unsigned index) {
    if (column < width) put(column, row, index);
  };
  while (at + 2 <= length) {
    const std::uint8_t count = data[at];
    const std::uint8_t value = data[at + 1];
    at += 2;
    if (count > 0) {  // encoded run
      if (!room(count)) return false;
      for (std::uint32_t i = 0; i < count; ++i, ++x) {
        set(x, bits == 8 ? value : (i % 2 == 0 ? value >> 4 : value & 0x0F));
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++row;
        break;
      case 1:  // end of bitmap
        if (endOfBitmap != nullptr) *endOfBitmap = true;
        return true;
      case 2: {  // delta
        if (at + 2 > length) return true;
        const std::uint8_t dx = data[at];
        const std::uint8_t dy = data[at + 1];
        at += 2;
        if (dx > rowPixels - x || dy > height - row) return false;
        x += dx;
        row += dy;
        break;
      }
      default: {  // absolute run of `value` pixels, padded to a 16-bit boundary
        const std::size_t bytes = bits == 8 ? value : (value + 1u) / 2u;
        if (at + bytes > length) return true;  // data ends inside the run
        if (!room(value)) return false;
        for (std::uint32_t i = 0; i < value; ++i, ++x) {
          const std::uint8_t byte = data[at + (bits == 8 ? i : i / 2)];
          set(x, bits == 8 ? byte : (i % 2 == 0 ? byte >> 4 : byte & 0x0F));
        }
        at += bytes + (bytes % 2);
        break;
      }
    }
  }
  return true;
}

}  // namespace dibload::platform
