// The wavefront dither in the 64 byte lanes of AVX-512 registers: bands of 64
// rows (dither_wavefront_band.h). It needs F and BW, and VBMI for moving bytes
// across the whole register (lanes up by one, the decisions regrouped) and for
// its 64-entry share tables. Compiled for those and only called once the
// processor has said that it has them.
#include "dib/dither_wavefront_kernels.h"

#if defined(DIBLOAD_DITHER_WAVEFRONT)

// The standard headers first, outside the region compiled for AVX-512.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vbmi"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi")
#endif

#include "dib/dither_wavefront_band.h"

namespace dibload::dib {
namespace {

// Byte tables, 64 entries each: what vpermb reads (the low six bits of each
// index byte choose).
struct Tables {
  std::uint8_t fromLaneAbove[64];   // lane i from lane i - 1, lane 0 from the second source's byte 15
  std::uint8_t sixTimesHigh[64];    // i: 6 (i >> 2), for an error's bits 2 to 7
  std::uint8_t threeEighthsLow[64]; // i: 3 (i & 15) / 8, for its low nibble
  std::uint8_t regroup[2][64];      // the decisions of 16 steps, bytes [step][8 lanes] to [8 lanes][15 - step]
};
alignas(64) constexpr Tables kTables = [] {
  Tables t{};
  for (unsigned i = 0; i < 64; ++i) {
    t.fromLaneAbove[i] = static_cast<std::uint8_t>(i == 0 ? 64 + 15 : i - 1);
    t.sixTimesHigh[i] = static_cast<std::uint8_t>(6 * (i >> 2));
    t.threeEighthsLow[i] = static_cast<std::uint8_t>(3 * (i & 15) / 8);
  }
  for (unsigned q = 0; q < 8; ++q) {
    for (unsigned i = 0; i < 16; ++i) t.regroup[q / 4][16 * (q % 4) + 15 - i] = static_cast<std::uint8_t>(8 * i + q);
  }
  return t;
}();

struct Avx512Lanes {
  static constexpr unsigned kLanes = 64;
  using Vector = __m512i;
  using Mask = std::uint64_t;  // a bit a lane

  static Vector Load(const void* p) { return _mm512_load_si512(p); }
  static void Store(void* p, Vector v) { _mm512_store_si512(p, v); }
  static Vector Zero() { return _mm512_setzero_si512(); }
  static Vector Splat(std::uint8_t byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }
  static Vector Xor(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
  // The bytes of `table` that the low six bits of each byte of `index` choose
  // (vpermb, spelt with a full mask: the plain form's header leaves a value
  // undefined that some compilers then warn about).
  static Vector Lookup(Vector index, const std::uint8_t (&table)[64]) {
    return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, Load(table));
  }
  static Vector AddSaturated(Vector a, Vector b) { return _mm512_adds_epi8(a, b); }
  static Vector InterleaveLow(Vector a, Vector b) { return _mm512_unpacklo_epi8(a, b); }
  static Vector InterleaveHigh(Vector a, Vector b) { return _mm512_unpackhi_epi8(a, b); }

  // The 16 bytes at `offset` of rows k, k + 16, k + 32 and k + 48, in the
  // register's four 128-bit parts.
  static Vector RowsOf(const std::uint8_t* const* in, unsigned k, unsigned offset) {
    const auto row = [&](unsigned q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[k + 16 * q] + offset)); };
    const __m512i low = _mm512_inserti32x4(_mm512_castsi128_si512(row(0)), row(1), 1);
    return _mm512_inserti32x4(_mm512_inserti32x4(low, row(2), 2), row(3), 3);
  }

  // `v` moved up one lane (lane k + 1 gets lane k's share), lane 0 getting
  // the share at above[15]: the row above the band's.
  static Vector FromLaneAbove(Vector v, const std::int8_t* above) {
    const __m512i first = _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(above)));
    return _mm512_permutex2var_epi8(v, Load(kTables.fromLaneAbove), first);
  }

  // The decision of each lane, and what its shares are made from: the size
  // to flip its values by (0x80 for black, 0x7F for white) and the white
  // lanes, whose shares are negated.
  struct Decision {
    Mask black;
    Vector size;
    __mmask64 white;
  };
  static Decision Decide(Vector blue, Vector green, Vector red) {
    // 28 blue + 151 green + 77 red of the values less 128: the luminance
    // less 128 x 256, not negative exactly when the pixel is white. Summed in
    // 16 bits, blue beside green and red beside nothing; packed to bytes with
    // their signs.
    const __m512i blueGreen = _mm512_set1_epi16(static_cast<short>(151 << 8 | 28));
    const __m512i redAlone = _mm512_set1_epi16(77);
    const __m512i sumLow = _mm512_add_epi16(_mm512_maddubs_epi16(blueGreen, _mm512_unpacklo_epi8(blue, green)),
                                            _mm512_maddubs_epi16(redAlone, _mm512_unpacklo_epi8(red, red)));
    const __m512i sumHigh = _mm512_add_epi16(_mm512_maddubs_epi16(blueGreen, _mm512_unpackhi_epi8(blue, green)),
                                             _mm512_maddubs_epi16(redAlone, _mm512_unpackhi_epi8(red, red)));
    const __mmask64 black = _mm512_movepi8_mask(_mm512_packs_epi16(sumLow, sumHigh));
    return {static_cast<Mask>(black), _mm512_mask_blend_epi8(black, Splat(0x7F), Splat(0x80)), _knot_mask64(black)};
  }

  // The signed 3/8 and 1/4 of an error of each lane. Shifted right by two in
  // 16 bits, each byte has the error's bits 2 to 7 at the bottom (the two
  // above them are the next byte's, and vpermb does not read them).
  static void Shares(Vector error, const Decision& decision, Vector* straight, Vector* diagonal) {
    const __m512i shifted = _mm512_srli_epi16(error, 2);
    const __m512i threeEighthsOf = _mm512_add_epi8(Lookup(shifted, kTables.sixTimesHigh), Lookup(error, kTables.threeEighthsLow));
    const __m512i quarterOf = _mm512_and_si512(shifted, Splat(0x3F));
    *straight = _mm512_mask_sub_epi8(threeEighthsOf, decision.white, Zero(), threeEighthsOf);
    *diagonal = _mm512_mask_sub_epi8(quarterOf, decision.white, Zero(), quarterOf);
  }

  // The share of the last lane (the band's last row).
  static std::int8_t LastLane(Vector v) {
    return static_cast<std::int8_t>(_mm_extract_epi8(_mm512_maskz_extracti32x4_epi32(0xF, v, 3), 15));
  }

  // A chunk's decisions as they come, a step's 64 bits at a time.
  struct Decisions {
    alignas(64) std::uint64_t steps[kSteps];
  };
  static void Keep(Decisions& decisions, unsigned i, Mask black) { decisions.steps[i] = black; }
  // Regrouped a byte for eight lanes (lanes 8 q to 8 q + 7 of step i at byte
  // 16 q + 15 - i of the pair), then bit j of every byte in turn to the top,
  // where the byte mask finds it: lanes j, 8 + j, ... 56 + j.
  static void LaneWords(const Decisions& decisions, std::uint16_t* words) {
    const __m512i early = Load(&decisions.steps[0]), late = Load(&decisions.steps[8]);
    const __m512i grouped[2] = {_mm512_permutex2var_epi8(early, Load(kTables.regroup[0]), late),
                                _mm512_permutex2var_epi8(early, Load(kTables.regroup[1]), late)};
    for (unsigned j = 0; j < 8; ++j) {
      const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(7 - j));
      for (unsigned half = 0; half < 2; ++half) {
        const std::uint64_t bits = _mm512_movepi8_mask(_mm512_sll_epi16(grouped[half], shift));
        for (unsigned q = 0; q < 4; ++q) words[8 * (4 * half + q) + j] = static_cast<std::uint16_t>(bits >> (16 * q));
      }
    }
  }
};

}  // namespace

namespace avx512 {

void Dither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
              std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers) {
  dib::Dither24<Avx512Lanes>(pixels, stride, width, height, out, outStride, buffers);
}

void DitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits, const std::uint32_t* colors,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::uint32_t outStride,
                   std::uint8_t* buffers) {
  dib::DitherIndexed<Avx512Lanes>(pixels, stride, bits, colors, width, height, out, outStride, buffers);
}

}  // namespace avx512
}  // namespace dibload::dib

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
