// The wavefront dither in the 32 byte lanes of AVX2 registers: bands of 32
// rows (dither_wavefront_band.h). Compiled for AVX2 and only called once the
// processor has said that it has it.
#include "dib/dither_wavefront_kernels.h"

#if defined(DIBLOAD_DITHER_WAVEFRONT)

// The standard headers first, outside the region compiled for AVX2.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "dib/dither_wavefront_band.h"

namespace dibload::dib {
namespace {

struct Avx2Lanes {
  static constexpr unsigned kLanes = 32;
  using Vector = __m256i;
  using Mask = std::uint32_t;  // a bit a lane

  static Vector Load(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, Vector v) { _mm256_store_si256(static_cast<__m256i*>(p), v); }
  static Vector Zero() { return _mm256_setzero_si256(); }
  static Vector Splat(std::uint8_t byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
  static Vector Xor(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
  static Vector AddSaturated(Vector a, Vector b) { return _mm256_adds_epi8(a, b); }
  static Vector InterleaveLow(Vector a, Vector b) { return _mm256_unpacklo_epi8(a, b); }
  static Vector InterleaveHigh(Vector a, Vector b) { return _mm256_unpackhi_epi8(a, b); }

  // The 16 bytes at `offset` of rows k and k + 16, in the low and high halves.
  static Vector RowsOf(const std::uint8_t* const* in, unsigned k, unsigned offset) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[k] + offset));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[k + 16] + offset));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  }

  // `v` moved up one lane (lane k + 1 gets lane k's share), lane 0 getting
  // the share at above[15]: the row above the band's.
  static Vector FromLaneAbove(Vector v, const std::int8_t* above) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above));
    const __m256i below = _mm256_permute2x128_si256(v, _mm256_castsi128_si256(first), 0x02);
    return _mm256_alignr_epi8(v, below, 15);
  }

  // The decision of each lane, and what its shares are made from: the size
  // to flip its values by (0x80 for black, 0x7F for white) and a sign that
  // negates the shares of white.
  struct Decision {
    Mask black;
    Vector size;
    Vector sign;
  };
  static Decision Decide(Vector blue, Vector green, Vector red) {
    // 28 blue + 151 green + 77 red of the values less 128: the luminance
    // less 128 x 256, not negative exactly when the pixel is white. Summed in
    // 16 bits, blue beside green and red beside nothing.
    const __m256i blueGreen = _mm256_set1_epi16(static_cast<short>(151 << 8 | 28));
    const __m256i redAlone = _mm256_set1_epi16(77);
    const __m256i sumLow = _mm256_add_epi16(_mm256_maddubs_epi16(blueGreen, _mm256_unpacklo_epi8(blue, green)),
                                            _mm256_maddubs_epi16(redAlone, _mm256_unpacklo_epi8(red, red)));
    const __m256i sumHigh = _mm256_add_epi16(_mm256_maddubs_epi16(blueGreen, _mm256_unpackhi_epi8(blue, green)),
                                             _mm256_maddubs_epi16(redAlone, _mm256_unpackhi_epi8(red, red)));
    const __m256i black = _mm256_packs_epi16(_mm256_srai_epi16(sumLow, 15), _mm256_srai_epi16(sumHigh, 15));
    return {static_cast<Mask>(_mm256_movemask_epi8(black)), _mm256_xor_si256(black, _mm256_set1_epi8(0x7F)),
            _mm256_xor_si256(black, _mm256_set1_epi8(static_cast<char>(0xFE)))};  // +1 for black
  }

  // The signed 3/8 and 1/4 of an error of each lane; the 3/8 of its high
  // nibble and its low one from tables.
  static void Shares(Vector error, const Decision& decision, Vector* straight, Vector* diagonal) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i sixTimes = _mm256_setr_epi8(0, 6, 12, 18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90, 0, 6, 12,
                                              18, 24, 30, 36, 42, 48, 54, 60, 66, 72, 78, 84, 90);
    const __m256i threeEighths = _mm256_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 0, 0, 0, 1, 1, 1, 2,
                                                  2, 3, 3, 3, 4, 4, 4, 5, 5);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(error, 4), nibble);
    const __m256i low = _mm256_and_si256(error, nibble);
    const __m256i threeEighthsOf =
        _mm256_add_epi8(_mm256_shuffle_epi8(sixTimes, high), _mm256_shuffle_epi8(threeEighths, low));
    const __m256i quarterOf = _mm256_and_si256(_mm256_srli_epi16(error, 2), _mm256_set1_epi8(0x3F));
    *straight = _mm256_sign_epi8(threeEighthsOf, decision.sign);
    *diagonal = _mm256_sign_epi8(quarterOf, decision.sign);
  }

  // The share of the last lane (the band's last row).
  static std::int8_t LastLane(Vector v) { return static_cast<std::int8_t>(_mm256_extract_epi8(v, 31)); }

  // A chunk's decisions, a byte for eight lanes: lanes 8 q to 8 q + 7 of
  // step i at [q][kSteps - 1 - i], so that one bit of a byte is one lane.
  struct Decisions {
    alignas(32) std::uint8_t bytes[4][kSteps];
  };
  static void Keep(Decisions& decisions, unsigned i, Mask black) {
    for (unsigned q = 0; q < 4; ++q) decisions.bytes[q][kSteps - 1 - i] = static_cast<std::uint8_t>(black >> (8 * q));
  }
  // Bit j of every byte in turn to the top, where the byte mask finds it:
  // lanes j, 8 + j (from the first 32 bytes), 16 + j and 24 + j.
  static void LaneWords(const Decisions& decisions, std::uint16_t* words) {
    const __m256i first = Load(decisions.bytes[0]);
    const __m256i second = Load(decisions.bytes[2]);
    for (unsigned j = 0; j < 8; ++j) {
      const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(7 - j));
      const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(first, shift)));
      const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_sll_epi16(second, shift)));
      words[j] = static_cast<std::uint16_t>(low);
      words[8 + j] = static_cast<std::uint16_t>(low >> 16);
      words[16 + j] = static_cast<std::uint16_t>(high);
      words[24 + j] = static_cast<std::uint16_t>(high >> 16);
    }
  }
};

}  // namespace

namespace avx2 {

void Dither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
              std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers) {
  dib::Dither24<Avx2Lanes>(pixels, stride, width, height, out, outStride, buffers);
}

void DitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits, const std::uint32_t* colors,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::uint32_t outStride,
                   std::uint8_t* buffers) {
  dib::DitherIndexed<Avx2Lanes>(pixels, stride, bits, colors, width, height, out, outStride, buffers);
}

}  // namespace avx2
}  // namespace dibload::dib

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
