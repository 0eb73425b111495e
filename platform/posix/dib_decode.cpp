#include "platform/posix/dib_decode.h"

#include <bit>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "platform/posix/internal.h"
#include "platform/dib_formats.h"

namespace dibload::platform::internal {
namespace {


struct DibFormat {
  std::uint32_t headerSize = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // positive; topDown tells the order
  bool topDown = false;
  unsigned bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t sizeImage = 0;
  std::uint32_t colorsUsed = 0;
  bool core = false;  // 12-byte header, 3-byte colour entries
  std::uint32_t masks[3] = {0, 0, 0};
  std::uint32_t maskBytesAfterHeader = 0;
};

bool Readable(const void* at, std::size_t bytes) { return IsBadReadPtr(at, bytes) == 0; }

// One row of 24-bit pixels (blue, green, red) into the screen's 0x00RRGGBB.
// On a little-endian processor every pixel but the last is read as a 32-bit
// word whose fourth byte is dropped; the last one byte by byte, so that
// nothing past the row is read.
void Row24Plain(const std::uint8_t* src, std::uint32_t* line, std::uint32_t width) {
  std::uint32_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 1 < width; ++x, src += 3) {
      std::uint32_t word;
      std::memcpy(&word, src, 4);
      line[x] = word & 0x00FFFFFF;
    }
  }
  for (; x < width; ++x, src += 3) line[x] = std::uint32_t{src[2]} << 16 | std::uint32_t{src[1]} << 8 | src[0];
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Sixteen pixels at a time: 48 bytes in three loads, each group of four
// pixels shuffled into four words with a zero fourth byte.
__attribute__((target("ssse3"))) void Row24Ssse3(const std::uint8_t* src, std::uint32_t* line,
                                                 std::uint32_t width) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16, src += 48) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    auto* out = reinterpret_cast<__m128i*>(line + x);
    _mm_storeu_si128(out, _mm_shuffle_epi8(a, spread));
    _mm_storeu_si128(out + 1, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), spread));
    _mm_storeu_si128(out + 2, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), spread));
    _mm_storeu_si128(out + 3, _mm_shuffle_epi8(_mm_srli_si128(c, 4), spread));
  }
  Row24Plain(src, line + x, width - x);
}

void Row24(const std::uint8_t* src, std::uint32_t* line, std::uint32_t width) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) {
    Row24Ssse3(src, line, width);
  } else {
    Row24Plain(src, line, width);
  }
}
#else
void Row24(const std::uint8_t* src, std::uint32_t* line, std::uint32_t width) { Row24Plain(src, line, width); }
#endif

bool ParseHeader(const BITMAPINFO* info, DibFormat* f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(info);
  if (!Readable(p, 4)) return false;
  f->headerSize = Le32(p);
  const std::uint32_t size = f->headerSize;
  if (size != 12 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124) return false;
  if (!Readable(p, size)) return false;
  if (size == 12) {
    f->core = true;
    f->width = Le16(p + 4);
    f->height = Le16(p + 6);
    if (Le16(p + 8) != 1) return false;
    f->bits = Le16(p + 10);
  } else {
    f->width = static_cast<std::int32_t>(Le32(p + 4));
    const auto height = static_cast<std::int32_t>(Le32(p + 8));
    f->topDown = height < 0;
    f->height = height < 0 ? -static_cast<std::int64_t>(height) : height;
    if (Le16(p + 12) != 1) return false;
    f->bits = Le16(p + 14);
    f->compression = Le32(p + 16);
    f->sizeImage = Le32(p + 20);
    f->colorsUsed = Le32(p + 32);
  }
  if (f->width <= 0 || f->height <= 0) return false;
  if (static_cast<std::uint64_t>(f->width) * static_cast<std::uint64_t>(f->height) > kMaxBitmapPixels) return false;
  switch (f->bits) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
  }
  switch (f->compression) {
    case BI_RGB:
      if (f->bits == 16 || f->bits == 32) {
        const ChannelMasks masks = DefaultMasks(f->bits);
        f->masks[0] = masks.red;
        f->masks[1] = masks.green;
        f->masks[2] = masks.blue;
      }
      break;
    case BI_RLE8:
    case BI_RLE4:
      if (f->bits != (f->compression == BI_RLE8 ? 8u : 4u) || f->topDown) return false;
      break;
    case BI_BITFIELDS: {
      if (f->bits != 16 && f->bits != 32) return false;
      const std::uint8_t* at = p + 40;
      if (size == 40) {
        if (!Readable(at, 12)) return false;
        f->maskBytesAfterHeader = 12;
      }
      for (int i = 0; i < 3; ++i) {
        const std::uint32_t mask = Le32(at + 4 * i);
        if (!IsUsableMask(mask, f->bits)) return false;
        f->masks[i] = mask;
      }
      break;
    }
    default:
      return false;
  }
  return true;
}

// The screen pixels that each byte value of a 1- or 4-bit row stands for:
// 256 runs of 8 / bits pixels, the first pixel in the byte's high bits.
std::vector<std::uint32_t> BytePatterns(const std::uint32_t (&colors)[256], unsigned bits) {
  const unsigned perByte = 8 / bits, mask = (1u << bits) - 1;
  std::vector<std::uint32_t> patterns(256 * perByte);
  for (unsigned value = 0; value < 256; ++value) {
    for (unsigned i = 0; i < perByte; ++i) {
      patterns[value * perByte + i] = colors[value >> (8 - bits * (i + 1)) & mask];
    }
  }
  return patterns;
}

// One row of 1- or 4-bit pixels, a whole byte's pixels at a time. The depth
// is a template argument so that each byte's copy has a constant size and
// stays a few moves rather than a call.
template <unsigned kBits>
void RowOfSubBytePixels(const std::uint8_t* src, std::uint32_t* line, std::uint32_t width,
                        const std::vector<std::uint32_t>& patterns) {
  constexpr unsigned kPerByte = 8 / kBits;
  const std::uint32_t whole = width / kPerByte;
  const std::uint32_t* table = patterns.data();
  for (std::uint32_t i = 0; i < whole; ++i, line += kPerByte) {
    std::memcpy(line, table + std::size_t{src[i]} * kPerByte, kPerByte * sizeof(std::uint32_t));
  }
  const std::uint32_t rest = width - whole * kPerByte;
  if (rest != 0) std::memcpy(line, table + std::size_t{src[whole]} * kPerByte, rest * sizeof(std::uint32_t));
}

}  // namespace

bool ReadDibSize(const BITMAPINFOHEADER* header, std::int32_t* width, std::int32_t* height) {
  DibFormat f;
  if (!ParseHeader(reinterpret_cast<const BITMAPINFO*>(header), &f)) return false;
  *width = static_cast<std::int32_t>(f.width);
  *height = static_cast<std::int32_t>(f.height);
  return true;
}

bool DecodePackedDib(const BITMAPINFO* info, const void* bits, ScreenImage* out) {
  DibFormat f;
  if (!ParseHeader(info, &f) || bits == nullptr) return false;
  const auto width = static_cast<std::uint32_t>(f.width);
  const auto height = static_cast<std::uint32_t>(f.height);

  std::uint32_t colors[256] = {};
  if (f.bits <= 8) {
    const std::uint32_t room = 1u << f.bits;
    const std::uint32_t count = f.colorsUsed == 0 || f.colorsUsed > room ? room : f.colorsUsed;
    const unsigned entrySize = f.core ? 3 : 4;
    const auto* table = reinterpret_cast<const std::uint8_t*>(info) + f.headerSize + f.maskBytesAfterHeader;
    if (!Readable(table, std::size_t{count} * entrySize)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = table + i * entrySize;
      colors[i] = std::uint32_t{e[2]} << 16 | std::uint32_t{e[1]} << 8 | e[0];
    }
  }

  const std::uint64_t stride = DibRowBytes(width, f.bits);
  const auto* data = static_cast<const std::uint8_t*>(bits);
  out->width = static_cast<std::int32_t>(width);
  out->height = static_cast<std::int32_t>(height);
  out->pixels.resize(std::size_t{width} * height);
  // Stored row `row` (0 = first in memory) lands on screen row `y`.
  auto screenRow = [&](std::uint32_t row) {
    return out->pixels.data() + std::size_t{f.topDown ? row : height - 1 - row} * width;
  };

  if (f.compression == BI_RLE8 || f.compression == BI_RLE4) {
    std::size_t length = f.sizeImage;
    if (auto inBlock = GlobalBytesFrom(bits)) {
      length = length == 0 || length > *inBlock ? *inBlock : length;
    } else if (length == 0 || !Readable(bits, length)) {
      return false;
    }
    // Pixels that the data skips stay black, as the system leaves them (held
    // against Windows' GDI under wine by the DLL's test).
    for (std::uint32_t row = 0; row < height; ++row) {
      std::uint32_t* line = screenRow(row);
      for (std::uint32_t x = 0; x < width; ++x) line[x] = 0;
    }
    return WalkRle(data, length, width, height, f.compression == BI_RLE8 ? 8 : 4,
                   [&](std::uint32_t x, std::uint32_t row, unsigned index) { screenRow(row)[x] = colors[index]; });
  }

  if (!Readable(bits, stride * height)) return false;
  const MaskedChannel red(f.masks[0]), green(f.masks[1]), blue(f.masks[2]);
  // 1 and 4 bits: the screen pixels of every byte value, made once.
  std::vector<std::uint32_t> patterns;
  if (f.bits == 1 || f.bits == 4) patterns = BytePatterns(colors, f.bits);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* src = data + row * stride;
    std::uint32_t* line = screenRow(row);
    switch (f.bits) {
      case 1:
        RowOfSubBytePixels<1>(src, line, width, patterns);
        break;
      case 4:
        RowOfSubBytePixels<4>(src, line, width, patterns);
        break;
      case 8:
        for (std::uint32_t x = 0; x < width; ++x) line[x] = colors[src[x]];
        break;
      case 24:
        Row24(src, line, width);
        break;
      case 16:
      case 32:
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::uint32_t pixel = f.bits == 16 ? Le16(src + 2 * x) : Le32(src + 4 * x);
          line[x] = red(pixel) << 16 | green(pixel) << 8 | blue(pixel);
        }
        break;
    }
  }
  return true;
}

}  // namespace dibload::platform::internal
