// Reduction to black and white by error diffusion. DitherTo1Bit keeps the
// running errors in the 24-bit source rows themselves (one pass, no error
// buffers), so its source is spoiled; Dib24To1 computes the same bits from two
// row buffers and leaves its source alone, and the 4- and 8-bit ones dither
// the widened block that they made for themselves.
#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dib/dib_block.h"
#include "platform/heap.h"

namespace dibload::dib {
namespace {

constexpr std::uint8_t kBlackAndWhite[8] = {0, 0, 0, 0, 255, 255, 255, 0};

std::uint8_t Clamp(int value) { return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Adds numerator x error / denominator of each channel's error (the division
// truncating toward zero) to the pixel at `p`, clamped to a byte.
void Spread(std::uint8_t* p, const int (&error)[3], int numerator, int denominator) {
  for (int c = 0; c < 3; ++c) p[c] = Clamp(p[c] + numerator * error[c] / denominator);
}

void DitherRows(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                std::uint8_t* out, std::uint32_t outStride) {
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = pixels + std::size_t{y} * stride;
    std::uint8_t* next = y + 1 < height ? row + stride : nullptr;
    std::uint8_t* bits = out + std::size_t{y} * outStride;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = row + 3 * std::size_t{x};
      const int blue = p[0], green = p[1], red = p[2];
      const bool white = (77 * red + 151 * green + 28 * blue) / 256 > 127;
      if (white) bits[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      const int chosen = white ? 255 : 0;
      const int error[3] = {blue - chosen, green - chosen, red - chosen};
      const bool hasRight = x + 1 < width;
      if (hasRight) Spread(p + 3, error, 3, 8);
      if (next != nullptr) {
        Spread(next + 3 * std::size_t{x}, error, 3, 8);
        if (hasRight) Spread(next + 3 * std::size_t{x} + 3, error, 1, 4);
      }
    }
  }
}

// The same diffusion, bit for bit, without touching the source. Each value
// is clamped in the order in which the in-place dither adds to it: from the
// row above, the diagonal share and then the one straight down; then the
// share from the left. The row being decided comes from the source (the
// first) or from the buffer that the row before it wrote; the share from the
// left is carried in registers.
//
// Every step is a table read or plain integer arithmetic on unsigned values:
// a share is kept with a bias of 128, so that value + share indexes the clamp
// table directly.
constexpr unsigned kBias = 128;

// The shares of the error of a value 0..255 once it is decided, biased, all
// four in one word: 3/8 (to the right and straight down) and 1/4 (diagonally)
// of value - 0 for black (bytes 0 and 2) or value - 255 for white (bytes 1
// and 3), truncated toward zero. One table read a channel; the decision then
// picks its bytes with a shift by 8 x white, with no branch to mispredict.
constexpr auto kShares = [] {
  std::array<std::uint32_t, 256> table{};
  for (int value = 0; value < 256; ++value) {
    const auto biased = [](int share) { return static_cast<std::uint32_t>(share + int{kBias}); };
    const int black = value, white = value - 255;
    table[value] = biased(3 * black / 8) | biased(3 * white / 8) << 8 | biased(black / 4) << 16 | biased(white / 4) << 24;
  }
  return table;
}();

// clamp(i - 128) to a byte: a value plus a biased share lies in 32..478.
constexpr auto kClamp = [] {
  std::array<std::uint8_t, 512> table{};
  for (int i = 0; i < 512; ++i) table[i] = static_cast<std::uint8_t>(std::min(std::max(i - int{kBias}, 0), 255));
  return table;
}();

struct RowState {
  unsigned rightB = kBias, rightG = kBias, rightR = kBias;  // the share from the left
  unsigned byte = 1;  // the bits of the byte being packed, behind a marker bit
  std::uint8_t* bits;
};

// One pixel: decided, its bit packed, its shares handed on: to the right in
// registers, to the row below as biased bytes, straight[0..2] for this pixel
// and diagonal[3..5] for the next one (the row below is made from them in one
// pass afterwards).
template <bool kHasBelow>
inline void DitherPixel(const std::uint8_t* p, std::uint8_t* straight, std::uint8_t* diagonal, RowState& s) {
  // The chain from one pixel to the next: add, clamp, luminance, select.
  // The clamp is arithmetic (a table read would add its latency to every
  // pixel), and the shares are read while the luminance is summed.
  const auto clampByte = [](unsigned biased) {
    return static_cast<unsigned>(std::min(std::max(static_cast<int>(biased) - int{kBias}, 0), 255));
  };
  const unsigned blue = clampByte(p[0] + s.rightB), green = clampByte(p[1] + s.rightG),
                 red = clampByte(p[2] + s.rightR);
  const unsigned white = (77 * red + 151 * green + 28 * blue) >> 15;  // sum / 256 > 127, as 0 or 1
  const unsigned pick = 8 * white;
  const std::uint32_t sharesB = kShares[blue] >> pick, sharesG = kShares[green] >> pick,
                      sharesR = kShares[red] >> pick;
  s.rightB = sharesB & 0xFF;
  s.rightG = sharesG & 0xFF;
  s.rightR = sharesR & 0xFF;
  s.byte = s.byte << 1 | white;
  if (s.byte >= 256) {
    *s.bits++ = static_cast<std::uint8_t>(s.byte);
    s.byte = 1;
  }
  if constexpr (kHasBelow) {
    straight[0] = static_cast<std::uint8_t>(sharesB);
    straight[1] = static_cast<std::uint8_t>(sharesG);
    straight[2] = static_cast<std::uint8_t>(sharesR);
    diagonal[3] = static_cast<std::uint8_t>(sharesB >> 16);
    diagonal[4] = static_cast<std::uint8_t>(sharesG >> 16);
    diagonal[5] = static_cast<std::uint8_t>(sharesR >> 16);
  }
}

// Packs the bits left of a row that ended inside a byte.
inline void FlushBits(RowState& s) {
  if (s.byte == 1) return;
  while (s.byte < 256) s.byte <<= 1;
  *s.bits = static_cast<std::uint8_t>(s.byte);
}

// The row below from its source and the shares of the row above: each byte
// clamped after the diagonal share and again after the straight one, in the
// order in which the in-place dither adds them. Sixteen bytes at a time with
// saturating byte arithmetic where the processor has it: a biased share b
// adds max(b - 128, 0) and takes away max(128 - b, 0).
void MakeRowBelow(const std::uint8_t* source, const std::uint8_t* diagonal, const std::uint8_t* straight,
                  std::uint8_t* below, std::size_t bytes) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(static_cast<char>(kBias));
  const auto add = [&](__m128i value, __m128i share) {
    return _mm_subs_epu8(_mm_adds_epu8(value, _mm_subs_epu8(share, bias)), _mm_subs_epu8(bias, share));
  };
  for (; i + 16 <= bytes; i += 16) {
    __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    value = add(value, _mm_loadu_si128(reinterpret_cast<const __m128i*>(diagonal + i)));
    value = add(value, _mm_loadu_si128(reinterpret_cast<const __m128i*>(straight + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(below + i), value);
  }
#endif
  const std::uint8_t* clamp = kClamp.data();
  for (; i < bytes; ++i) below[i] = clamp[unsigned{clamp[unsigned{source[i]} + diagonal[i]]} + straight[i]];
}

// One row: `row` is decided; with kHasBelow, `below` receives the row below
// (its source `sourceBelow`) with the shares added. `shares` has room for
// two rows of bytes and three more.
template <bool kHasBelow>
void DitherRow(const std::uint8_t* row, const std::uint8_t* sourceBelow, std::uint8_t* below, std::uint32_t width,
               std::uint8_t* bits, std::uint8_t* shares) {
  RowState s{};
  s.bits = bits;
  const std::size_t bytes = 3 * std::size_t{width};
  std::uint8_t* straight = shares;
  std::uint8_t* diagonal = shares + bytes;  // 3 bytes more: the last pixel's share goes nowhere
  if constexpr (kHasBelow) std::memset(diagonal, int{kBias}, 3);  // the first pixel has no left neighbour above
  for (std::size_t i = 0; i < bytes; i += 3) DitherPixel<kHasBelow>(row + i, straight + i, diagonal + i, s);
  FlushBits(s);
  if constexpr (kHasBelow) MakeRowBelow(sourceBelow, diagonal, straight, below, bytes);
}

// `buffers`: room for two rows and for the shares (two rows and three bytes).
void DitherRowsCopying(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                       std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers) {
  const std::uint8_t* row = pixels;  // the first row has nothing above it
  std::uint8_t* below = buffers;
  std::uint8_t* spare = buffers + 3 * std::size_t{width};
  std::uint8_t* shares = buffers + 6 * std::size_t{width};
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* bits = out + std::size_t{y} * outStride;
    if (y + 1 < height) {
      DitherRow<true>(row, pixels + std::size_t{y + 1} * stride, below, width, bits, shares);
      row = below;
      std::swap(below, spare);
    } else {
      DitherRow<false>(row, nullptr, nullptr, width, bits, shares);
    }
  }
}

// A 1-bit block of the 24-bit source, or 0: dithered in place (the source's
// pixels spoiled) or from row buffers (the source left as it was).
enum class Source { kSpoiled, kKept };
HGLOBAL DitherBlock(HGLOBAL source24, Source kind) {
  if (source24 == nullptr) return nullptr;
  LockedBlock locked(source24);
  // The compression field is not looked at: every 24-bit DIB is uncompressed.
  const auto source = CheckSource(locked, {24, false});
  if (!source) return nullptr;
  const DibGeometry& g = source->geometry;
  const std::uint32_t stride = *RowStride(g.width, 1);
  const auto size = CheckedSize(stride, g.height, kHeaderSize + sizeof kBlackAndWhite);
  if (!size) return nullptr;
  platform::HeapArray<std::uint8_t> rows;
  if (kind == Source::kKept && !rows.Reset(12 * std::size_t{g.width} + 3)) return nullptr;
  NewBlock result(*size);
  if (!result) return nullptr;
  WriteHeader(result.data(), MakeHeader(g.width, g.height, 1, stride, source->header.biXPelsPerMeter,
                                        source->header.biYPelsPerMeter, 2, 2));
  std::memcpy(result.data() + kHeaderSize, kBlackAndWhite, sizeof kBlackAndWhite);
  std::uint8_t* bits = result.data() + kHeaderSize + sizeof kBlackAndWhite;
  if (kind == Source::kKept) {
    DitherRowsCopying(source->pixels(), g.width, g.height, g.stride, bits, stride, rows.get());
  } else {
    DitherRows(locked.data() + g.pixelOffset, g.width, g.height, g.stride, bits, stride);
  }
  return result.Release();
}

// Runs `widen` on the caller's source, dithers the block that it made and
// frees that block whatever the dither did.
HGLOBAL WidenThenDither(HGLOBAL source, HGLOBAL (*widen)(HGLOBAL)) {
  if (source == nullptr) return nullptr;
  HGLOBAL work = widen(source);
  if (work == nullptr) return nullptr;
  HGLOBAL result = DitherTo1Bit(work);
  GlobalFree(work);
  return result;
}

}  // namespace
}  // namespace dibload::dib

extern "C" {

using namespace dibload::dib;

HGLOBAL DIBLOAD_CDECL DitherTo1Bit(HGLOBAL source24) { return DitherBlock(source24, Source::kSpoiled); }
HGLOBAL DIBLOAD_CDECL Dib24To1(HGLOBAL source) { return DitherBlock(source, Source::kKept); }
HGLOBAL DIBLOAD_CDECL Dib8To1(HGLOBAL source) { return WidenThenDither(source, Dib8To24); }
HGLOBAL DIBLOAD_CDECL Dib4To1(HGLOBAL source) { return WidenThenDither(source, Dib4To24); }

}  // extern "C"
