// The rules of the quantiser's error diffusion (each pixel's share of its
// error passed on, the limit of what is carried, the rounding of
// sixteenths) and the walk over a row of each band that quantize.cpp runs
// where the wide walk of quantize_wide.cpp (the same rules, every band in
// the lanes of one register) is not available. Everything here has internal
// linkage, so that code built for one processor never stands in for
// another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {
namespace {  // NOLINT: one copy in each file that includes it, on purpose

// How much of a pixel's error is passed on, in sixteenths: three quarters
// in flat and gently shaded parts, where banding shows and diffusion hides
// it, falling to an eighth at edges and in fine texture, where the eye needs
// no help and a diffused error only adds noise. `activity` is the pixel's
// largest channel contrast across its neighbours (left with right, above
// with below).
constexpr int DiffusedShare(int activity) {
  constexpr int kFlat = 12, kCalm = 2, kLeast = 2;
  const int share = kFlat - (activity - kCalm) / 2;
  return share < kLeast ? kLeast : share > kFlat ? kFlat : share;
}

// DiffusedShare of every activity, looked up.
struct ShareTable {
  std::uint8_t share[256];
  constexpr ShareTable() : share() {
    for (int a = 0; a < 256; ++a) share[a] = static_cast<std::uint8_t>(DiffusedShare(a));
  }
};
constexpr ShareTable kShares;

// A pixel's share of diffusion, from its channels' contrasts: its activity
// is the largest of them.
inline int ShareOf(const std::uint8_t* contrast) {
  const std::uint8_t most = contrast[0] > contrast[1] ? contrast[0] : contrast[1];
  return kShares.share[most > contrast[2] ? most : contrast[2]];
}

// fn(std::integral_constant<unsigned, k>{}) for `active` (1..8) bands: a
// walk is made for each number of bands, whose loops over them unroll.
template <class Fn>
[[gnu::always_inline]] inline void WithBands(unsigned active, Fn fn) {
  switch (active) {
    case 8: fn(std::integral_constant<unsigned, 8>{}); break;
    case 7: fn(std::integral_constant<unsigned, 7>{}); break;
    case 6: fn(std::integral_constant<unsigned, 6>{}); break;
    case 5: fn(std::integral_constant<unsigned, 5>{}); break;
    case 4: fn(std::integral_constant<unsigned, 4>{}); break;
    case 3: fn(std::integral_constant<unsigned, 3>{}); break;
    case 2: fn(std::integral_constant<unsigned, 2>{}); break;
    default: fn(std::integral_constant<unsigned, 1>{}); break;
  }
}

// The error that a pixel may receive, in levels a channel: an error that has
// piled up (a colour far outside the palette) is not carried further.
constexpr int kCarriedLimit = 32;

// Floyd-Steinberg error diffusion (7/16 ahead, 3/16, 5/16, 1/16 on the row
// below), serpentine, of a share of each pixel's error (DiffusedShare),
// errors kept in sixteenths of a level in two row buffers and rounded alike
// for both signs, so that the picture keeps its brightness.
//
// A pixel's three channels are worked on together, as four 16-bit lanes
// (blue, green, red and a zero, as the pixel lies in memory): every sum
// fits them (an error is at most 255 x 12 sixteenths, and seven times that
// below 2^15), so the picture is the one that separate channels in whole
// ints give. The error rows hold four lanes a pixel, with a pixel of margin
// on each side.
constexpr std::size_t kLanes = 4;

// Sixteenths rounded to the nearest whole, halves away from zero, so that
// errors of either sign are carried alike.
// (Without a branch: a negative e is one less before the shift, which
// floors.) SixteenthsOf is the same on 16-bit lanes, the shift by 15 giving
// the lane's sign.
#if defined(__SSE2__)
inline __m128i SixteenthsOf(__m128i e) {
  return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(e, _mm_set1_epi16(8)), _mm_srai_epi16(e, 15)), 4);
}
#else
inline int ClampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
inline int Sixteenths(int e) { return (e + 8 + (e >> 31)) >> 4; }
inline int ClampCarried(int e) { return e < -kCarriedLimit ? -kCarriedLimit : e > kCarriedLimit ? kCarriedLimit : e; }
#endif

// A pixel waits for the one before it (its error, then its search), and in
// a serpentine walk a row's first pixel waits for the last of the row
// above: one chain through the whole image, which leaves the processor
// idle while each search waits for the last. So the image is cut into bands
// of rows, one above the other, each diffused on its own (the first row of
// a band receives no error from above), and a row of every band is walked
// at once, one pixel of each in turn, so that the bands' chains overlap. The
// top band is the picture that a single chain gives.
//
// The rows of the bands lie side by side in each buffer, `width` (pixels,
// indices; three times that for the contrasts) or `span` (errors) apart.
// `search(key)` is the entry nearest to the colour 0xRRGGBB.
template <unsigned kBands, class Search>
[[gnu::always_inline]] inline void DiffuseRowsWith(Search& search, const std::uint32_t* pixels,
                                                   const std::uint32_t* colours, const std::uint8_t* contrast,
                                                   const std::int16_t* current, std::int16_t* below,
                                                   std::uint8_t* indices, std::uint32_t width, std::size_t span,
                                                   bool forward) {
  const std::ptrdiff_t step = forward ? 1 : -1;
  std::uint32_t lastKey[kBands];  // runs of one colour are common
  std::uint8_t index[kBands];
  for (unsigned k = 0; k < kBands; ++k) {
    lastKey[k] = 0xFFFFFFFFu;
    index[k] = 0;
  }
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i limit = _mm_set1_epi16(kCarriedLimit);
  const __m128i negativeLimit = _mm_set1_epi16(-kCarriedLimit);
  // The error passed ahead (7/16) stays in a register: the next pixel needs
  // it at once, and memory would put a store and a load in the chain.
  __m128i ahead[kBands];
  for (unsigned k = 0; k < kBands; ++k) ahead[k] = zero;
  const auto load = [](const std::int16_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
  const auto store = [](std::int16_t* at, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v); };
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint32_t column = forward ? i : width - 1 - i;
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
    for (unsigned k = 0; k < kBands; ++k) {
      const std::size_t x = column + std::size_t{k} * width;
      const std::size_t at = kLanes * (std::size_t{column} + 1) + k * span;
      __m128i carried = SixteenthsOf(_mm_add_epi16(load(current + at), ahead[k]));
      carried = _mm_min_epi16(_mm_max_epi16(carried, negativeLimit), limit);
      const __m128i pixel = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(pixels[x])), zero);
      // Saturated to bytes: each channel clamped to 0..255, the fourth stays 0.
      const __m128i wantBytes = _mm_packus_epi16(_mm_add_epi16(pixel, carried), zero);
      const auto key = static_cast<std::uint32_t>(_mm_cvtsi128_si32(wantBytes));
      if (key != lastKey[k]) {
        lastKey[k] = key;
        index[k] = search(key);
      }
      indices[x] = index[k];
      const std::uint32_t got = colours[index[k]];
      if (got == key) {  // flat parts: nothing to pass on
        ahead[k] = zero;
        continue;
      }
      const __m128i difference = _mm_sub_epi16(_mm_unpacklo_epi8(wantBytes, zero),
                                               _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(got)), zero));
      const __m128i error = _mm_mullo_epi16(difference, _mm_set1_epi16(static_cast<short>(ShareOf(contrast + 3 * x))));
      ahead[k] = SixteenthsOf(_mm_mullo_epi16(error, _mm_set1_epi16(7)));
      std::int16_t* d = below + at;
      std::int16_t* behind = d - static_cast<std::ptrdiff_t>(kLanes) * step;
      std::int16_t* beyond = d + static_cast<std::ptrdiff_t>(kLanes) * step;
      store(behind, _mm_add_epi16(load(behind), SixteenthsOf(_mm_mullo_epi16(error, _mm_set1_epi16(3)))));
      store(d, _mm_add_epi16(load(d), SixteenthsOf(_mm_mullo_epi16(error, _mm_set1_epi16(5)))));
      store(beyond, _mm_add_epi16(load(beyond), SixteenthsOf(error)));
    }
  }
#else
  int ahead[kBands][3] = {};
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint32_t column = forward ? i : width - 1 - i;
    for (unsigned k = 0; k < kBands; ++k) {
      const std::size_t x = column + std::size_t{k} * width;
      const std::size_t at = kLanes * (std::size_t{column} + 1) + k * span;
      std::uint32_t key = 0;
      int want[3];
      for (int c = 0; c < 3; ++c) {
        const int level = static_cast<int>(pixels[x] >> (8 * c) & 0xFF);
        want[c] = ClampByte(level + ClampCarried(Sixteenths(current[at + c] + ahead[k][c])));
        key |= static_cast<std::uint32_t>(want[c]) << (8 * c);
      }
      if (key != lastKey[k]) {
        lastKey[k] = key;
        index[k] = search(key);
      }
      indices[x] = index[k];
      const std::uint32_t got = colours[index[k]];
      if (got == key) {
        ahead[k][0] = ahead[k][1] = ahead[k][2] = 0;
        continue;
      }
      std::int16_t* d = below + at;
      const std::ptrdiff_t side = static_cast<std::ptrdiff_t>(kLanes) * step;
      for (int c = 0; c < 3; ++c) {
        const int error = (want[c] - static_cast<int>(got >> (8 * c) & 0xFF)) * ShareOf(contrast + 3 * x);
        ahead[k][c] = Sixteenths(error * 7);
        d[-side + c] = static_cast<std::int16_t>(d[-side + c] + Sixteenths(error * 3));
        d[c] = static_cast<std::int16_t>(d[c] + Sixteenths(error * 5));
        d[side + c] = static_cast<std::int16_t>(d[side + c] + Sixteenths(error));
      }
    }
  }
#endif
}

}  // namespace
}  // namespace dibload::dib
