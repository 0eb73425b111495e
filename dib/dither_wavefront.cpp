// The copying dither as a wavefront: each byte lane of a 32-lane AVX2
// register is one row of a band of 32, and at step s lane k decides the pixel
// x = s - k of its row. A pixel needs from the row above only the shares of
// the pixels up to its own column (the diagonal one of x - 1, decided two
// steps before, and the straight one of x, decided one step before), so the
// rows' chains run side by side and a step is a few dozen vector
// instructions for 32 pixels.
//
// Every value is kept as v - 128 in a signed byte and every share (at most
// 95 either way) as a signed byte: the saturating addition of signed bytes
// then clamps to 0 and 255 exactly, one instruction for each add and clamp,
// in the order of the in-place dither (diagonal, straight, from the left).
// The luminance is summed in 16 bits; the shares of an error of size a
// (16 h + l) are 6 h + 3 l / 8 and a / 4, the first read from nibble tables.
//
// A band reads its rows sixteen pixels at a time (row k from x - k), turned
// into sixteen steps' lanes by byte transposes; each step's decisions are one
// 32-bit mask, turned back into each row's bits. The first row of a band
// takes its shares from the row above (the last row of the band before),
// which the band before left in six rows of shares: those are all the work
// memory.
#include "dib/dither_wavefront.h"

#include <atomic>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DIBLOAD_DITHER_WAVEFRONT 1
#include <immintrin.h>
#endif

namespace dibload::dib {
namespace {

std::atomic<bool> wavefrontOn{true};

constexpr std::size_t kLead = 32;   // share entries before x = 0: what the first pixels read
constexpr std::size_t kTrail = 64;  // and after the last: what the last steps read
constexpr unsigned kShareRows = 6;  // straight, then diagonal; blue, green, red

std::size_t ShareRowLength(std::uint32_t width) { return kLead + width + kTrail; }

}  // namespace

std::optional<std::size_t> WavefrontBufferBytes(std::uint32_t width) {
  const std::uint64_t bytes = std::uint64_t{kShareRows} * (kLead + std::uint64_t{width} + kTrail);
  if (bytes > static_cast<std::size_t>(-1) / 2) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

void SetWavefrontDither(bool on) { wavefrontOn.store(on, std::memory_order_relaxed); }

}  // namespace dibload::dib

#if defined(DIBLOAD_DITHER_WAVEFRONT)

// Everything below is compiled for AVX2 and only called once the processor
// has said that it has it. Nothing here is shared with other files (all of it
// has internal linkage), so no AVX2 code can stand in for portable code.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace dibload::dib {
namespace {

constexpr unsigned kLanes = 32;  // rows of a band
constexpr unsigned kSteps = 16;  // steps read and written at a time

constexpr std::int64_t kPrefetchPixels = 256;

// The 24-bit pixels x0 to x0 + 15 of a row (3 x 16 bytes): Inside, where
// the row has them all (in place); Edge, where it does not (in `scratch`, the
// pixels outside the row black).
struct Rows24 {
  const std::uint8_t* pixels;
  std::uint32_t stride;
  std::uint32_t width;

  const std::uint8_t* Row(std::uint32_t y) const { return pixels + std::size_t{y} * stride; }
  const std::uint8_t* Inside(const std::uint8_t* row, std::int64_t x0, std::uint8_t*) const {
    // A band reads 32 rows side by side, more than the processor follows on
    // its own: each row is fetched ahead of its reads.
    _mm_prefetch(reinterpret_cast<const char*>(row + 3 * (x0 + kPrefetchPixels)), _MM_HINT_T0);
    return row + 3 * x0;
  }
  const std::uint8_t* Edge(const std::uint8_t* row, std::int64_t x0, std::uint8_t* scratch) const {
    std::memset(scratch, 0, 3 * kSteps);
    const std::int64_t from = x0 < 0 ? 0 : x0;
    const std::int64_t to = x0 + kSteps < width ? x0 + kSteps : std::int64_t{width};
    if (from < to) std::memcpy(scratch + 3 * (from - x0), row + 3 * from, static_cast<std::size_t>(3 * (to - from)));
    return scratch;
  }
};

// The same from 4- or 8-bit indices and their colours (four bytes each, the
// fourth 0: each one written over the next one's first byte).
struct RowsIndexed {
  const std::uint8_t* pixels;
  std::uint32_t stride;
  std::uint32_t width;
  unsigned bits;
  const std::uint32_t* colors;
  const std::uint8_t (*pairs)[8];  // 4 bits: both pixels of each byte, 3 bytes each

  unsigned Index(const std::uint8_t* row, std::int64_t x) const {
    if (bits == 8) return row[x];
    return (row[x >> 1] >> (x & 1 ? 0 : 4)) & 0x0F;
  }
  const std::uint8_t* Row(std::uint32_t y) const { return pixels + std::size_t{y} * stride; }
  const std::uint8_t* Inside(const std::uint8_t* row, std::int64_t x0, std::uint8_t* scratch) const {
    _mm_prefetch(reinterpret_cast<const char*>(row + (x0 + kPrefetchPixels) * bits / 8), _MM_HINT_T0);
    if (bits == 8) {
      for (unsigned i = 0; i < kSteps; ++i) std::memcpy(scratch + 3 * i, &colors[row[x0 + i]], 4);
      return scratch;
    }
    // Whole bytes two pixels at a time (eight bytes written, six kept), the
    // odd pixel at either end alone.
    const std::uint8_t* in = row + (x0 >> 1);
    std::uint8_t* at = scratch;
    unsigned left = kSteps;
    if (x0 & 1) {
      std::memcpy(at, &colors[*in++ & 0x0F], 4);
      at += 3;
      --left;
    }
    for (; left >= 2; left -= 2, at += 6) std::memcpy(at, pairs[*in++], 8);
    if (left != 0) std::memcpy(at, &colors[*in >> 4], 4);
    return scratch;
  }
  const std::uint8_t* Edge(const std::uint8_t* row, std::int64_t x0, std::uint8_t* scratch) const {
    for (unsigned i = 0; i < kSteps; ++i) {
      const std::int64_t x = x0 + i;
      const std::uint32_t color = x >= 0 && x < width ? colors[Index(row, x)] : 0;
      std::memcpy(scratch + 3 * i, &color, 4);
    }
    return scratch;
  }
};
constexpr std::size_t kScratchBytes = 3 * kSteps + 16;  // the last colour's fourth byte, and room to spare

// Transposes two 16 x 16 matrices of bytes, one in each 128-bit half: four
// rounds of interleaving row i with row i + 8, each rotating the bits of
// (row, column) by one.
inline void Transpose(__m256i (&r)[16]) {
  for (int round = 0; round < 4; ++round) {
    __m256i t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = _mm256_unpacklo_epi8(r[i], r[i + 8]);
      t[2 * i + 1] = _mm256_unpackhi_epi8(r[i], r[i + 8]);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
  }
}

// `v` moved up one lane (lane k + 1 gets lane k's share), lane 0 getting the
// share at above[15]: the row above the band's.
inline __m256i FromLaneAbove(__m256i v, const std::int8_t* above) {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above));
  const __m256i below = _mm256_permute2x128_si256(v, _mm256_castsi128_si256(first), 0x02);
  return _mm256_alignr_epi8(v, below, 15);
}

// What a band carries from one step to the next, for blue, green and red:
// each lane's share straight down (also its share to the right) of its last
// pixel, and its diagonal shares of its last two.
struct Carried {
  __m256i straight[3];
  __m256i diagonal1[3];
  __m256i diagonal2[3];
};

#define DIBLOAD_STEP_INLINE inline __attribute__((always_inline))

// A channel's value once its shares from above and from the left are added.
DIBLOAD_STEP_INLINE __m256i Value(const Carried& carried, int c, const std::uint8_t* column,
                                  const std::int8_t* straightAbove, const std::int8_t* diagonalAbove) {
  const __m256i source = _mm256_load_si256(reinterpret_cast<const __m256i*>(column));
  const __m256i diagonal = FromLaneAbove(carried.diagonal2[c], diagonalAbove);
  const __m256i straight = FromLaneAbove(carried.straight[c], straightAbove);
  return _mm256_adds_epi8(_mm256_adds_epi8(_mm256_adds_epi8(source, diagonal), straight), carried.straight[c]);
}

// A channel's shares of its error, whose size is the value with its top bit
// (black) or its other seven (white) flipped, the sign the decision's.
template <bool kKeepShares>
DIBLOAD_STEP_INLINE void Spread(Carried& carried, int c, __m256i value, __m256i size, __m256i sign,
                                std::int8_t (*shares)[32]) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i sixTimes = _mm256_setr_epi8(0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 0, 6, 12,
                                            18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90);
  const __m256i threeEighths = _mm256_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 0, 0, 0, 1, 1, 1, 2, 2,
                                                3, 3, 3, 4, 4, 4, 5, 5);
  const __m256i error = _mm256_xor_si256(value, size);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(error, 4), nibble);
  const __m256i low = _mm256_and_si256(error, nibble);
  const __m256i threeEighthsOf = _mm256_add_epi8(_mm256_shuffle_epi8(sixTimes, high), _mm256_shuffle_epi8(threeEighths, low));
  const __m256i quarterOf = _mm256_and_si256(_mm256_srli_epi16(error, 2), _mm256_set1_epi8(0x3F));
  const __m256i straight = _mm256_sign_epi8(threeEighthsOf, sign);
  const __m256i diagonal = _mm256_sign_epi8(quarterOf, sign);
  carried.diagonal2[c] = carried.diagonal1[c];
  carried.diagonal1[c] = diagonal;
  carried.straight[c] = straight;
  if (kKeepShares) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(shares[c]), straight);
    _mm256_store_si256(reinterpret_cast<__m256i*>(shares[3 * kSteps + c]), diagonal);
  }
}

// One step of a band: the lanes' inputs (v - 128; 32 bytes a channel at
// `columns`) decided, the black ones' bits returned; their shares left in
// `carried` and, with kKeepShares, stored at `shares` too. Lane 0 reads the
// row above's shares at `straightAbove[c][s]` and `diagonalAbove[c][s - 1]`.
template <bool kKeepShares>
DIBLOAD_STEP_INLINE unsigned Step(Carried& carried, const std::uint8_t (*columns)[32], std::int8_t* const* straightAbove,
                                  std::int8_t* const* diagonalAbove, std::int64_t s, std::int8_t (*shares)[32]) {
  const __m256i blue = Value(carried, 0, columns[0], straightAbove[0] + s - 15, diagonalAbove[0] + s - 16);
  const __m256i green = Value(carried, 1, columns[1], straightAbove[1] + s - 15, diagonalAbove[1] + s - 16);
  const __m256i red = Value(carried, 2, columns[2], straightAbove[2] + s - 15, diagonalAbove[2] + s - 16);
  // 28 blue + 151 green + 77 red of the values less 128: the luminance less
  // 128 x 256, not negative exactly when the pixel is white. Summed in 16
  // bits, blue beside green and red beside nothing.
  const __m256i blueGreen = _mm256_set1_epi16(static_cast<short>(151 << 8 | 28));
  const __m256i redAlone = _mm256_set1_epi16(77);
  const __m256i sumLow = _mm256_add_epi16(_mm256_maddubs_epi16(blueGreen, _mm256_unpacklo_epi8(blue, green)),
                                          _mm256_maddubs_epi16(redAlone, _mm256_unpacklo_epi8(red, red)));
  const __m256i sumHigh = _mm256_add_epi16(_mm256_maddubs_epi16(blueGreen, _mm256_unpackhi_epi8(blue, green)),
                                           _mm256_maddubs_epi16(redAlone, _mm256_unpackhi_epi8(red, red)));
  const __m256i black = _mm256_packs_epi16(_mm256_srai_epi16(sumLow, 15), _mm256_srai_epi16(sumHigh, 15));
  const __m256i size = _mm256_xor_si256(black, _mm256_set1_epi8(0x7F));
  const __m256i sign = _mm256_xor_si256(black, _mm256_set1_epi8(static_cast<char>(0xFE)));  // +1 for black
  Spread<kKeepShares>(carried, 0, blue, size, sign, shares);
  Spread<kKeepShares>(carried, 1, green, size, sign, shares);
  Spread<kKeepShares>(carried, 2, red, size, sign, shares);
  return static_cast<unsigned>(_mm256_movemask_epi8(black));
}

// The bits of pixels 16 p to 16 p + 15 of a row from `word` (the first pixel
// in the top bit), the bytes past the row's `bytes` left alone.
inline void PutBits(std::uint8_t* row, std::uint32_t bytes, std::int64_t p, unsigned word) {
  if (p < 0) return;
  const std::uint64_t at = 2 * static_cast<std::uint64_t>(p);
  if (at < bytes) row[at] = static_cast<std::uint8_t>(word >> 8);
  if (at + 1 < bytes) row[at + 1] = static_cast<std::uint8_t>(word);
}

// A band of `count` rows (1 to 32) from image row `y0`, its bits into `out`;
// `shares` holds the row above's shares on entry and, with `below`, the
// band's last row's on return.
template <class Rows>
void DitherBand(const Rows& rows, std::uint32_t y0, unsigned count, std::uint32_t width, std::int8_t* shares,
                bool below, std::uint8_t* out, std::uint32_t outStride) {
  const std::size_t length = ShareRowLength(width);
  std::int8_t* straightAbove[3];
  std::int8_t* diagonalAbove[3];
  for (int c = 0; c < 3; ++c) {
    straightAbove[c] = shares + c * length + kLead;
    diagonalAbove[c] = shares + (3 + c) * length + kLead;
  }
  alignas(32) std::uint8_t scratch[kLanes][kScratchBytes];
  alignas(32) static constexpr std::uint8_t kBlack[kScratchBytes] = {};
  alignas(32) std::uint8_t columns[3 * kSteps][32];  // step i's lanes: channel c at 3 i + c
  alignas(32) std::int8_t laneShares[6 * kSteps][32];
  // Each step's decisions, a byte for eight lanes: lanes 8 q to 8 q + 7 of
  // step i at [q][kSteps - 1 - i], so that one bit of a byte is one lane.
  alignas(32) std::uint8_t decisions[4][kSteps];
  std::uint64_t recent[kLanes] = {};  // each row's latest bits, its pixel -k first
  const std::uint32_t rowBytes = (width + 7) / 8;
  const std::int64_t chunks = static_cast<std::int64_t>((std::uint64_t{width} + kLanes - 1 + kSteps - 1) / kSteps);
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  const std::uint8_t* rowOf[kLanes];
  for (unsigned k = 0; k < kLanes; ++k) rowOf[k] = rows.Row(y0 + (k < count ? k : 0));

  Carried carried;
  for (int c = 0; c < 3; ++c) carried.straight[c] = carried.diagonal1[c] = carried.diagonal2[c] = _mm256_setzero_si256();
  for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
    const std::int64_t s0 = chunk * kSteps;
    // Lanes past a short band's rows read its first row inside and black at
    // the edges; what they decide is never written.
    const std::uint8_t* in[kLanes];
    if (s0 >= std::int64_t{kLanes} - 1 && s0 + kSteps <= width) {
      for (unsigned k = 0; k < kLanes; ++k) in[k] = rows.Inside(rowOf[k], s0 - k, scratch[k]);
    } else {
      for (unsigned k = 0; k < kLanes; ++k) in[k] = k < count ? rows.Edge(rowOf[k], s0 - k, scratch[k]) : kBlack;
    }
    // Lanes 0 to 15 in the low halves, 16 to 31 in the high ones; a third of
    // the 48 bytes at a time.
    for (unsigned third = 0; third < 3; ++third) {
      __m256i r[16];
      for (unsigned k = 0; k < 16; ++k) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[k] + 16 * third));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[k + 16] + 16 * third));
        r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
      }
      Transpose(r);
      for (unsigned i = 0; i < 16; ++i) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(columns[16 * third + i]), _mm256_xor_si256(r[i], top));
      }
    }
    for (unsigned i = 0; i < kSteps; ++i) {
      const unsigned blackBits =
          below ? Step<true>(carried, columns + 3 * i, straightAbove, diagonalAbove, s0 + i, laneShares + i * 3)
                : Step<false>(carried, columns + 3 * i, straightAbove, diagonalAbove, s0 + i, laneShares + i * 3);
      for (unsigned q = 0; q < 4; ++q) decisions[q][kSteps - 1 - i] = static_cast<std::uint8_t>(blackBits >> (8 * q));
    }
    if (below) {
      // The last row's shares of its pixels s0 - 31 to s0 - 16: lane 0 of the
      // next band reads them; this band's lane 0 has read those and is past.
      for (int q = 0; q < 6; ++q) {
        std::int8_t* row = q < 3 ? straightAbove[q] : diagonalAbove[q - 3];
        const unsigned base = q < 3 ? q : 3 * kSteps + (q - 3);
        for (unsigned i = 0; i < kSteps; ++i) row[s0 + i - (kLanes - 1)] = laneShares[base + 3 * i][kLanes - 1];
      }
    }
    // Bit j of every byte in turn to the top, where the byte mask finds it:
    // lanes j, 8 + j (from the first 32 bytes), 16 + j and 24 + j, sixteen
    // steps each, the first step in the top bit.
    const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(decisions[0]));
    const __m256i second = _mm256_load_si256(reinterpret_cast<const __m256i*>(decisions[2]));
    for (unsigned j = 0; j < 8; ++j) {
      const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(7 - j));
      const unsigned lanes[2] = {static_cast<unsigned>(_mm256_movemask_epi8(_mm256_sll_epi16(first, shift))),
                                 static_cast<unsigned>(_mm256_movemask_epi8(_mm256_sll_epi16(second, shift)))};
      for (unsigned half = 0; half < 4; ++half) {
        const unsigned k = 8 * half + j;
        if (k >= count) continue;
        const unsigned white = ~(lanes[half / 2] >> (16 * (half % 2))) & 0xFFFF;
        recent[k] = recent[k] << 16 | white;
        PutBits(out + std::size_t{y0 + k} * outStride, rowBytes, chunk - 2, static_cast<unsigned>(recent[k] >> (32 - k)));
      }
    }
  }
  for (unsigned k = 0; k < count; ++k) {
    std::uint8_t* row = out + std::size_t{y0 + k} * outStride;
    for (std::int64_t chunk = chunks; chunk < chunks + 2; ++chunk) {
      recent[k] <<= 16;
      PutBits(row, rowBytes, chunk - 2, static_cast<unsigned>(recent[k] >> (32 - k)));
    }
    if (width % 8 != 0) row[rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> (width % 8));
  }
}

template <class Rows>
void DitherAll(const Rows& rows, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
               std::uint32_t outStride, std::uint8_t* buffers) {
  auto* shares = reinterpret_cast<std::int8_t*>(buffers);
  std::memset(buffers, 0, kShareRows * ShareRowLength(width));  // nothing above the first row
  for (std::uint32_t y = 0; y < height; y += kLanes) {
    const unsigned count = height - y < kLanes ? height - y : kLanes;
    DitherBand(rows, y, count, width, shares, y + count < height, out, outStride);
  }
}

void Dither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
              std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers) {
  DitherAll(Rows24{pixels, stride, width}, width, height, out, outStride, buffers);
}

void DitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits, const std::uint32_t* colors,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::uint32_t outStride,
                   std::uint8_t* buffers) {
  std::uint8_t pairs[256][8] = {};
  if (bits == 4) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::memcpy(pairs[byte], &colors[byte >> 4], 3);
      std::memcpy(pairs[byte] + 3, &colors[byte & 0x0F], 3);
    }
  }
  DitherAll(RowsIndexed{pixels, stride, width, bits, colors, pairs}, width, height, out, outStride, buffers);
}

}  // namespace
}  // namespace dibload::dib

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace dibload::dib {

bool WavefrontDitherAvailable() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has && wavefrontOn.load(std::memory_order_relaxed);
}

void WavefrontDither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers) {
  Dither24(pixels, stride, width, height, out, outStride, buffers);
}

void WavefrontDitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits,
                            const std::uint32_t* colors, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                            std::uint32_t outStride, std::uint8_t* buffers) {
  DitherIndexed(pixels, stride, bits, colors, width, height, out, outStride, buffers);
}

}  // namespace dibload::dib

#else  // no AVX2 kernel on this compiler or processor family

namespace dibload::dib {

bool WavefrontDitherAvailable() { return false; }
void WavefrontDither24(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t,
                       std::uint8_t*) {}
void WavefrontDitherIndexed(const std::uint8_t*, std::uint32_t, unsigned, const std::uint32_t*, std::uint32_t,
                            std::uint32_t, std::uint8_t*, std::uint32_t, std::uint8_t*) {}

}  // namespace dibload::dib

#endif
