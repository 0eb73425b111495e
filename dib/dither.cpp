// Reduction to black and white by error diffusion. DitherTo1Bit keeps the
// running errors in the 24-bit source rows themselves (one pass, no error
// buffers), so its source is spoiled; Dib24To1 computes the same bits from a
// few row buffers and leaves its source alone, and the 4- and 8-bit ones
// give the bits of their image widened to 24 bits, through the same kernel,
// each row made from its indices as it is needed. That kernel is the
// wavefront of dither_wavefront.cpp where the processor has AVX-512 or AVX2,
// and the two-row one below elsewhere.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dib/dib_block.h"
#include "dib/dither_wavefront.h"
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
// a share is kept with a bias of 128, so that a value plus a share (32..478)
// indexes the tables directly, the clamp built into them.
constexpr unsigned kBias = 128;

constexpr int ClampedValue(int biased) { return std::min(std::max(biased - int{kBias}, 0), 255); }

// What a pixel's decision reads, indexed by a value plus a biased share
// (the clamp built in), in one object so that one register addresses it all:
//
// shares: the shares of the error of the clamped value once it is decided,
// biased, all four in one word: 3/8 (to the right and straight down, bytes 0
// and 2) and 1/4 (diagonally, bytes 1 and 3) of value - 0 for black (bytes 0
// and 1) or value - 255 for white (bytes 2 and 3), truncated toward zero.
// One read a channel; the decision then picks its half with a shift by 16 x
// white, with no branch to mispredict.
//
// luminance: each channel's part of the sum 77 red + 151 green + 28 blue of
// the clamped value (blue, green, red).
struct DecisionTables {
  std::array<std::uint32_t, 512> shares;
  std::array<std::array<std::uint32_t, 512>, 3> luminance;
};
constexpr DecisionTables kDecision = [] {
  DecisionTables t{};
  const auto biased = [](int share) { return static_cast<std::uint32_t>(share + int{kBias}); };
  constexpr std::uint32_t weights[3] = {28, 151, 77};
  for (int i = 0; i < 512; ++i) {
    const int black = ClampedValue(i), white = black - 255;
    t.shares[i] = biased(3 * black / 8) | biased(black / 4) << 8 | biased(3 * white / 8) << 16 | biased(white / 4) << 24;
    for (int c = 0; c < 3; ++c) t.luminance[c][i] = weights[c] * static_cast<std::uint32_t>(black);
  }
  return t;
}();

// clamp(i - 128) to a byte.
constexpr auto kClamp = [] {
  std::array<std::uint8_t, 512> table{};
  for (int i = 0; i < 512; ++i) table[i] = static_cast<std::uint8_t>(ClampedValue(i));
  return table;
}();

struct RowState {
  unsigned rightB = kBias, rightG = kBias, rightR = kBias;  // the share from the left
  std::uint8_t* bits;
};

// One pixel: decided, its bit appended to `bits`, its shares handed on: to
// the right in `right` (blue, green, red), to the row below as pairs of
// biased bytes (straight down, then diagonal) for blue, green and red at
// `shares` (the row below is made from them afterwards).
inline void DitherPixel(const DecisionTables& t, const std::uint8_t* p, std::uint8_t* shares, unsigned& rightB,
                        unsigned& rightG, unsigned& rightR, std::uint64_t& bits) {
  // The chain from one pixel to the next: add, luminance, select. The
  // shares are read while the luminance is summed.
  const unsigned blue = p[0] + rightB, green = p[1] + rightG, red = p[2] + rightR;
  const unsigned white = (t.luminance[0][blue] + t.luminance[1][green] + t.luminance[2][red]) >> 15;  // sum / 256 > 127
  const unsigned pick = 16 * white;
  const std::uint32_t sharesB = t.shares[blue] >> pick, sharesG = t.shares[green] >> pick,
                      sharesR = t.shares[red] >> pick;
  rightB = sharesB & 0xFF;
  rightG = sharesG & 0xFF;
  rightR = sharesR & 0xFF;
  bits = bits << 1 | white;
  const auto pair = [](std::uint32_t word) { return static_cast<std::uint16_t>(word); };
  const std::uint16_t b = pair(sharesB), g = pair(sharesG), r = pair(sharesR);
  std::memcpy(shares, &b, 2);
  std::memcpy(shares + 2, &g, 2);
  std::memcpy(shares + 4, &r, 2);
}

// The row below from its source and the shares of the row above (`shares`:
// six bytes a pixel, straight and diagonal for blue, green, red, after six
// bytes for the pixel before the first whose diagonal shares are 0): each
// byte clamped after the diagonal share of the pixel to its left and again
// after the straight one, in the order in which the in-place dither adds
// them. Sixteen bytes at a time with saturating byte arithmetic where the
// processor has it: a biased share b adds max(b - 128, 0) and takes away
// max(128 - b, 0).
void MakeRowBelow(const std::uint8_t* source, const std::uint8_t* shares, std::uint8_t* below, std::size_t bytes) {
  // For byte i: its straight share at shares[6 + 2i], the diagonal one of
  // the same channel of the pixel to its left at shares[2i + 1].
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(static_cast<char>(kBias));
  const __m128i low = _mm_set1_epi16(0x00FF);
  const auto add = [&](__m128i value, __m128i share) {
    return _mm_subs_epu8(_mm_adds_epu8(value, _mm_subs_epu8(share, bias)), _mm_subs_epu8(bias, share));
  };
  const auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  for (; i + 16 <= bytes; i += 16) {
    const std::uint8_t* pairs = shares + 2 * i;
    const __m128i straight = _mm_packus_epi16(_mm_and_si128(load(pairs + 6), low), _mm_and_si128(load(pairs + 22), low));
    const __m128i diagonal = _mm_packus_epi16(_mm_srli_epi16(load(pairs), 8), _mm_srli_epi16(load(pairs + 16), 8));
    __m128i value = load(source + i);
    value = add(value, diagonal);
    value = add(value, straight);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(below + i), value);
  }
#endif
  const std::uint8_t* clamp = kClamp.data();
  for (; i < bytes; ++i) below[i] = clamp[unsigned{clamp[unsigned{source[i]} + shares[2 * i + 1]]} + shares[6 + 2 * i]];
}

// The copying dither decides several rows at once, each one block of
// kBlock pixels behind the row above it: a pixel needs from the row above
// only the shares of the pixels up to its own column, so the rows' chains
// (each pixel waiting for its left neighbour) are independent and the
// processor overlaps them. A band of rows is walked in steps: at step t, row
// k of the band decides its block t - k; then the row below each row gets
// its block of input, made by MakeRowBelow from that row's shares.
constexpr std::uint32_t kBlock = 32;
constexpr unsigned kBandRows = 2;

// Where a row of the band reads its input and leaves its shares.
struct BandRow {
  const std::uint8_t* input;  // 3 bytes a pixel: blue, green, red
  std::uint8_t* made;         // the input, when the band makes it (rows after the first)
  std::uint8_t* shares;       // the row's shares as MakeRowBelow reads them
  RowState state;
};

// The decisions of one block of `pixels` pixels (at most 16; `at`: the byte
// of its first pixel) of each of `rows`, one pixel of every row in turn (the
// rows' chains overlap). A block starts a byte of the result: its bits are
// gathered in a word and stored at its end.
template <unsigned kRows>
inline void DitherBlocks(BandRow* rows, const std::size_t (&at)[kRows], std::uint32_t pixels) {
  // Everything that a row's chain carries in locals, so that it can stay in
  // registers through the block.
  const DecisionTables& t = kDecision;
  const std::uint8_t* input[kRows];
  std::uint8_t* shares[kRows];
  unsigned rightB[kRows], rightG[kRows], rightR[kRows];
  std::uint64_t bits[kRows];
  for (unsigned k = 0; k < kRows; ++k) {
    input[k] = rows[k].input + at[k];
    shares[k] = rows[k].shares + 2 * at[k];
    rightB[k] = rows[k].state.rightB;
    rightG[k] = rows[k].state.rightG;
    rightR[k] = rows[k].state.rightR;
    bits[k] = 0;
  }
  for (std::size_t i = 0; i < 3 * std::size_t{pixels}; i += 3) {
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (unsigned k = 0; k < kRows; ++k) {
      DitherPixel(t, input[k] + i, shares[k] + 2 * i, rightB[k], rightG[k], rightR[k], bits[k]);
    }
  }
  for (unsigned k = 0; k < kRows; ++k) {
    RowState& state = rows[k].state;
    state.rightB = rightB[k];
    state.rightG = rightG[k];
    state.rightR = rightR[k];
    const std::uint64_t aligned = bits[k] << (kBlock - pixels);  // the first pixel in bit kBlock - 1
    for (std::uint32_t j = 0; 8 * j < pixels; ++j) state.bits[j] = static_cast<std::uint8_t>(aligned >> (kBlock - 8 - 8 * j));
    state.bits += kBlock / 8;
  }
}

// A band of `count` rows (1 to kBandRows) starting at image row `y`: row 0's
// input is `firstInput`, the others' are made in `inputs` (kBandRows - 1
// rows of 3 x width bytes) from `sourceRow(y + k)`; each row's shares go to
// `shares` (ShareBytes(width) each). With `below`, the row after the band is
// made in `nextInput` from its source and the last row's shares. The input
// rows may be the source's own: they are only read.
std::size_t ShareBytes(std::uint32_t width) { return 6 + 6 * std::size_t{width}; }

template <class SourceRow>
void DitherBand(SourceRow& sourceRow, std::uint32_t y, unsigned count, const std::uint8_t* firstInput,
                std::uint8_t* inputs, std::uint8_t* shares, std::uint8_t* nextInput, bool below, std::uint32_t width,
                std::uint8_t* out, std::uint32_t outStride) {
  const std::size_t bytes = 3 * std::size_t{width};
  BandRow rows[kBandRows];
  const std::uint8_t* sources[kBandRows] = {};
  for (unsigned k = 0; k < count; ++k) {
    std::uint8_t* own = shares + k * ShareBytes(width);
    rows[k].made = k == 0 ? nullptr : inputs + (k - 1) * bytes;
    rows[k].input = k == 0 ? firstInput : rows[k].made;
    std::memset(own, int{kBias}, 6);  // the first pixel has no left neighbour above
    rows[k].shares = own + 6;
    rows[k].state.bits = out + std::size_t{y + k} * outStride;
    if (k > 0) sources[k] = sourceRow(y + k);
  }
  const std::uint32_t blocks = (width + kBlock - 1) / kBlock;
  const std::uint32_t fullBlocks = width / kBlock;
  // The input of row k + 1's block b, once row k has decided it.
  const auto makeBelow = [&](unsigned k, std::uint32_t block) {
    const std::size_t at = 3 * std::size_t{block} * kBlock;
    const std::size_t length = 3 * std::size_t{std::min(kBlock, width - block * kBlock)};
    MakeRowBelow(sources[k + 1] + at, rows[k].shares - 6 + 2 * at, rows[k + 1].made + at, length);
  };
  for (std::uint32_t step = 0; step + 1 < blocks + count; ++step) {
    if (count == kBandRows && step + 1 >= kBandRows && step < fullBlocks) {
      std::size_t at[kBandRows];
      for (unsigned k = 0; k < kBandRows; ++k) at[k] = 3 * std::size_t{step - k} * kBlock;
      DitherBlocks<kBandRows>(rows, at, kBlock);
    } else {
      // Starting, ending or a short band: each row's block on its own.
      for (unsigned k = 0; k < count; ++k) {
        if (step < k || step - k >= blocks) continue;
        const std::uint32_t block = step - k;
        const std::size_t at[1] = {3 * std::size_t{block} * kBlock};
        DitherBlocks<1>(&rows[k], at, std::min(kBlock, width - block * kBlock));
      }
    }
    for (unsigned k = 0; k + 1 < count; ++k) {
      if (step >= k && step - k < blocks) makeBelow(k, step - k);
    }
  }
  if (below) MakeRowBelow(sourceRow(y + count), rows[count - 1].shares - 6, nextInput, bytes);
}

// The bytes of work memory that DitherRowsCopying needs for rows of
// `width` pixels, or nothing when that does not fit in memory's sizes.
std::optional<std::size_t> CopyingBufferBytes(std::uint32_t width) {
  const std::uint64_t bytes = 3 * std::uint64_t{width};
  const std::uint64_t total = kBandRows * bytes + kBandRows * (6 + 2 * bytes);
  if (total > static_cast<std::size_t>(-1) / 2) return std::nullopt;
  return static_cast<std::size_t>(total);
}

// `buffers`: CopyingBufferBytes(width). `sourceRow(y)` gives the 24-bit
// pixels of row y; the rows of one band and the one after it are asked for
// together.
template <class SourceRow>
void DitherRowsCopying(SourceRow sourceRow, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                       std::uint32_t outStride, std::uint8_t* buffers) {
  const std::size_t bytes = 3 * std::size_t{width};
  // The next band's first row is made where this band's first row was (or
  // in the first input row, when that was the source): it is written only
  // once the band is done.
  std::uint8_t* nextInput = buffers;
  std::uint8_t* inputs = buffers + bytes;  // the band's rows after its first
  std::uint8_t* shares = buffers + kBandRows * bytes;
  const std::uint8_t* first = sourceRow(0);  // the first row has nothing above it
  for (std::uint32_t y = 0; y < height; y += kBandRows) {
    const unsigned count = static_cast<unsigned>(std::min<std::uint32_t>(kBandRows, height - y));
    const bool below = y + count < height;
    DitherBand(sourceRow, y, count, first, inputs, shares, nextInput, below, width, out, outStride);
    first = nextInput;
  }
}

// The 24-bit rows of a block in place.
struct DirectRows {
  const std::uint8_t* pixels;
  std::uint32_t stride;
  const std::uint8_t* operator()(std::uint32_t y) const { return pixels + std::size_t{y} * stride; }
};

// The 24-bit rows of a 4- or 8-bit image, made from its indices and colour
// table (an index without an entry is black) into a ring of rows: every row
// asked for stays valid until kBandRows + 1 more have been.
struct PaletteRows {
  static constexpr unsigned kRing = kBandRows + 1;
  const std::uint8_t* pixels;
  std::uint32_t stride;
  std::uint32_t width;
  unsigned bits;
  std::uint32_t colors[256];  // blue, green, red in the low three bytes
  std::uint8_t* ring;         // kRing rows of 3 x width + 1 bytes

  static std::size_t RowBytes(std::uint32_t width) { return 3 * std::size_t{width} + 1; }

  const std::uint8_t* operator()(std::uint32_t y) {
    std::uint8_t* row = ring + (y % kRing) * RowBytes(width);
    const std::uint8_t* in = pixels + std::size_t{y} * stride;
    // Four bytes a pixel, each overlapping the next one's first: the spare
    // byte at the row's end takes the last one's fourth.
    std::uint8_t* at = row;
    if (bits == 8) {
      for (std::uint32_t x = 0; x < width; ++x, at += 3) std::memcpy(at, &colors[in[x]], 4);
    } else {
      std::uint32_t x = 0;
      for (; x + 2 <= width; x += 2, at += 6) {
        std::memcpy(at, &colors[in[x / 2] >> 4], 4);
        std::memcpy(at + 3, &colors[in[x / 2] & 0x0F], 4);
      }
      if (x < width) std::memcpy(at, &colors[in[x / 2] >> 4], 4);
    }
    return row;
  }
};

// The portable kernel's work memory for a 4- or 8-bit image: the copying
// dither's buffers, then the ring of widened rows.
std::optional<std::size_t> PaletteCopyingBufferBytes(std::uint32_t width) {
  const auto bytes = CopyingBufferBytes(width);
  const std::size_t ringBytes = PaletteRows::kRing * PaletteRows::RowBytes(width);
  if (!bytes || ringBytes > static_cast<std::size_t>(-1) / 2 - *bytes) return std::nullopt;
  return *bytes + ringBytes;
}

// The geometry of the 1-bit result and its block with header and colours, or
// an empty block.
struct OneBitResult {
  NewBlock block;
  std::uint32_t stride = 0;
  std::uint8_t* bits = nullptr;
};
bool MakeOneBitResult(const CheckedSource& source, OneBitResult* result) {
  const DibGeometry& g = source.geometry;
  result->stride = *RowStride(g.width, 1);
  const auto size = CheckedSize(result->stride, g.height, kHeaderSize + sizeof kBlackAndWhite);
  if (!size || !result->block.Allocate(*size)) return false;
  WriteHeader(result->block.data(), MakeHeader(g.width, g.height, 1, result->stride, source.header.biXPelsPerMeter,
                                               source.header.biYPelsPerMeter, 2, 2));
  std::memcpy(result->block.data() + kHeaderSize, kBlackAndWhite, sizeof kBlackAndWhite);
  result->bits = result->block.data() + kHeaderSize + sizeof kBlackAndWhite;
  return true;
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
  platform::HeapArray<std::uint8_t> buffers;
  const bool wavefront = kind == Source::kKept && WavefrontDitherAvailable();
  if (kind == Source::kKept) {
    const auto bytes = wavefront ? WavefrontBufferBytes(g.width) : CopyingBufferBytes(g.width);
    if (!bytes || !buffers.Reset(*bytes)) return nullptr;
  }
  OneBitResult result;
  if (!MakeOneBitResult(*source, &result)) return nullptr;
  if (wavefront) {
    WavefrontDither24(source->pixels(), g.stride, g.width, g.height, result.bits, result.stride, buffers.get());
  } else if (kind == Source::kKept) {
    DitherRowsCopying(DirectRows{source->pixels(), g.stride}, g.width, g.height, result.bits, result.stride,
                      buffers.get());
  } else {
    DitherRows(locked.data() + g.pixelOffset, g.width, g.height, g.stride, result.bits, result.stride);
  }
  return result.block.Release();
}

// A 1-bit block of a 4- or 8-bit source, the bits that its widening to 24
// bits and the in-place dither give, made from its indices row by row.
HGLOBAL DitherPaletteBlock(HGLOBAL handle, unsigned bits) {
  if (handle == nullptr) return nullptr;
  LockedBlock locked(handle);
  const auto source = CheckSource(locked, {bits, true});
  if (!source) return nullptr;
  const DibGeometry& g = source->geometry;
  // The widened image must have been possible: a 24-bit block of this size.
  const auto stride24 = RowStride(g.width, 24);
  if (!stride24 || !CheckedSize(*stride24, g.height, kHeaderSize)) return nullptr;
  std::uint32_t colors[256] = {};  // blue, green, red in the low three bytes; black past the table
  const std::uint32_t entries = std::min<std::uint32_t>(g.colorCount, 1u << bits);
  for (std::uint32_t i = 0; i < entries; ++i) std::memcpy(&colors[i], source->colors() + 4 * i, 3);
  const bool wavefront = WavefrontDitherAvailable();
  const auto bytes = wavefront ? WavefrontBufferBytes(g.width) : PaletteCopyingBufferBytes(g.width);
  platform::HeapArray<std::uint8_t> buffers;
  if (!bytes || !buffers.Reset(*bytes)) return nullptr;
  OneBitResult result;
  if (!MakeOneBitResult(*source, &result)) return nullptr;

  if (wavefront) {
    WavefrontDitherIndexed(source->pixels(), g.stride, bits, colors, g.width, g.height, result.bits, result.stride,
                           buffers.get());
  } else {
    PaletteRows rows{source->pixels(), g.stride, g.width, bits, {}, buffers.get() + *CopyingBufferBytes(g.width)};
    std::memcpy(rows.colors, colors, sizeof colors);
    DitherRowsCopying<PaletteRows&>(rows, g.width, g.height, result.bits, result.stride, buffers.get());
  }
  return result.block.Release();
}

}  // namespace
}  // namespace dibload::dib

extern "C" {

using namespace dibload::dib;

HGLOBAL DIBLOAD_CDECL DitherTo1Bit(HGLOBAL source24) { return DitherBlock(source24, Source::kSpoiled); }
HGLOBAL DIBLOAD_CDECL Dib24To1(HGLOBAL source) { return DitherBlock(source, Source::kKept); }
HGLOBAL DIBLOAD_CDECL Dib8To1(HGLOBAL source) { return DitherPaletteBlock(source, 8); }
HGLOBAL DIBLOAD_CDECL Dib4To1(HGLOBAL source) { return DitherPaletteBlock(source, 4); }

}  // extern "C"
