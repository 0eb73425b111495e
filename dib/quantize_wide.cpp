// The wide walk: diffuse_rows.h's walk with a search of sixteen candidates
// at once (one AVX-512 register of 32-bit keys, a distance and an index in
// each, the least of them the answer, as in the lookup's own search), or of
// the whole palette held in registers when it has 16 entries or fewer.
#include "dib/quantize_wide.h"

#include <atomic>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DIBLOAD_WIDE_DIFFUSION 1
#include <immintrin.h>
#endif

namespace dibload::dib {
namespace {

std::atomic<bool> wideOn{true};

}  // namespace

void SetWideDiffusion(bool on) { wideOn.store(on, std::memory_order_relaxed); }

}  // namespace dibload::dib

#if defined(DIBLOAD_WIDE_DIFFUSION)

// Everything below is compiled for AVX-512 and only called once the
// processor has said that it has it; all of it has internal linkage (the
// walk's header too), so no such code can stand in for portable code.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq")
// The compiler's own AVX-512 header starts some results from a deliberately
// undefined register, which it then takes for a value used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "dib/diffuse_rows.h"

namespace dibload::dib {
namespace {

// The keys of sixteen candidates (red beside green, blue beside a zero and
// the index of each) for the colour whose red beside green and blue beside
// a zero are in every 32-bit lane of `rg` and `b0`.
inline __m512i KeysOf(__m512i candidatesRg, __m512i candidatesB0, __m512i indices, __m512i rg, __m512i b0) {
  const __m512i dRg = _mm512_sub_epi16(rg, candidatesRg), dB = _mm512_sub_epi16(b0, candidatesB0);
  const __m512i distance = _mm512_add_epi32(_mm512_madd_epi16(dRg, dRg), _mm512_madd_epi16(dB, dB));
  return _mm512_or_si512(_mm512_slli_epi32(distance, 8), indices);
}

// The colour 0xRRGGBB in every lane as KeysOf reads it: the key's bytes
// (blue, green, red, zero) shuffled to red, zero, green, zero and to blue,
// zero, zero, zero.
struct Spread {
  __m512i rg, b0;
  explicit Spread(std::uint32_t key) {
    const __m512i k = _mm512_set1_epi32(static_cast<int>(key));
    rg = _mm512_shuffle_epi8(k, _mm512_set1_epi32(static_cast<int>(0x80018002u)));
    b0 = _mm512_shuffle_epi8(k, _mm512_set1_epi32(static_cast<int>(0x80808000u)));
  }
};

inline std::uint8_t IndexOfLeast(__m512i keys) {
  return static_cast<std::uint8_t>(_mm512_reduce_min_epi32(keys) & 0xFF);
}

// The candidates of the colour's cell, four fours at a time: the lanes past
// the cell's last four are not read (a masked load), and hold the far colour.
struct CellSearch {
  NearestColor& nearest;
  std::uint8_t operator()(std::uint32_t key) const {
    const unsigned r = key >> 16, g = key >> 8 & 0xFF, b = key & 0xFF;
    const std::uint32_t where = nearest.CellOf(r, g, b);
    if (where == 0) return nearest.SearchAll(r, g, b);
    const NearestColor::Unit* units = nearest.UnitsOf(where);
    const unsigned quads = NearestColor::QuadsOf(where);
    const Spread colour(key);
    const __m512i farRg = _mm512_set1_epi32(static_cast<int>(NearestColor::kFarLevel | NearestColor::kFarLevel << 16));
    const __m512i farB0 = _mm512_set1_epi32(static_cast<int>(NearestColor::kFarLevel));
    const __m512i farIndex = _mm512_set1_epi32(static_cast<int>(NearestColor::kFarIndex));
    __m512i best = _mm512_set1_epi32(0x7FFFFFFF);
    for (unsigned q = 0; q < quads; q += 4) {
      const unsigned left = quads - q;
      const auto lanes = static_cast<__mmask16>(left >= 4 ? 0xFFFFu : (1u << (4 * left)) - 1);
      const __m512i rg = _mm512_mask_loadu_epi32(farRg, lanes, units + q);
      const __m512i b0 = _mm512_mask_loadu_epi32(farB0, lanes, units + quads + q);
      const __m512i index = _mm512_mask_loadu_epi32(farIndex, lanes, units + 2 * quads + q);
      best = _mm512_min_epi32(best, KeysOf(rg, b0, index, colour.rg, colour.b0));
    }
    return IndexOfLeast(best);
  }
};

// The whole palette of at most 16 entries, in registers.
struct WholeSearch {
  __m512i rg, b0, index;
  explicit WholeSearch(const NearestColor::Unit* whole)
      : rg(_mm512_loadu_si512(whole)), b0(_mm512_loadu_si512(whole + 4)), index(_mm512_loadu_si512(whole + 8)) {}
  std::uint8_t operator()(std::uint32_t key) const {
    const Spread colour(key);
    return IndexOfLeast(KeysOf(rg, b0, index, colour.rg, colour.b0));
  }
};

template <unsigned kBands, class Search>
[[gnu::noinline]] void Walk(Search& search, const std::uint32_t* pixels, const std::uint32_t* colours,
                            const std::uint8_t* contrast, const std::int16_t* current, std::int16_t* below,
                            std::uint8_t* indices, std::uint32_t width, std::size_t span, bool forward) {
  DiffuseRowsWith<kBands>(search, pixels, colours, contrast, current, below, indices, width, span, forward);
}

template <class Search>
void WalkBands(unsigned bands, Search& search, const std::uint32_t* pixels, const std::uint32_t* colours,
               const std::uint8_t* contrast, const std::int16_t* current, std::int16_t* below, std::uint8_t* indices,
               std::uint32_t width, std::size_t span, bool forward) {
  switch (bands) {
    case 8: Walk<8>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
    case 7: Walk<7>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
    case 6: Walk<6>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
    case 5: Walk<5>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
    case 4: Walk<4>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
    case 3: Walk<3>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
    case 2: Walk<2>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
    default: Walk<1>(search, pixels, colours, contrast, current, below, indices, width, span, forward); break;
  }
}

void DiffuseWide(unsigned bands, NearestColor& nearest, const std::uint32_t* pixels, const std::uint32_t* colours,
                 const std::uint8_t* contrast, const std::int16_t* current, std::int16_t* below,
                 std::uint8_t* indices, std::uint32_t width, std::size_t span, bool forward) {
  if (const NearestColor::Unit* whole = nearest.WholePalette(); whole != nullptr) {
    WholeSearch search(whole);
    WalkBands(bands, search, pixels, colours, contrast, current, below, indices, width, span, forward);
  } else {
    CellSearch search{nearest};
    WalkBands(bands, search, pixels, colours, contrast, current, below, indices, width, span, forward);
  }
}

void SearchAllWide(NearestColor& nearest, const std::uint32_t* keys, std::size_t count, std::uint8_t* found) {
  if (const NearestColor::Unit* whole = nearest.WholePalette(); whole != nullptr) {
    const WholeSearch search(whole);
    for (std::size_t i = 0; i < count; ++i) found[i] = search(keys[i]);
  } else {
    const CellSearch search{nearest};
    for (std::size_t i = 0; i < count; ++i) found[i] = search(keys[i]);
  }
}

}  // namespace
}  // namespace dibload::dib

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

namespace dibload::dib {

bool WideDiffusionAvailable() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has && wideOn.load(std::memory_order_relaxed);
}

void DiffuseRowsWide(unsigned bands, NearestColor& nearest, const std::uint32_t* pixels,
                     const std::uint32_t* colours, const std::uint8_t* contrast, const std::int16_t* current,
                     std::int16_t* below, std::uint8_t* indices, std::uint32_t width, std::size_t span,
                     bool forward) {
  DiffuseWide(bands, nearest, pixels, colours, contrast, current, below, indices, width, span, forward);
}

bool SearchWide(NearestColor& nearest, const std::uint32_t* keys, std::size_t count, std::uint8_t* found) {
  if (!WideDiffusionAvailable()) return false;
  SearchAllWide(nearest, keys, count, found);
  return true;
}

}  // namespace dibload::dib

#else  // no wide walk on this compiler or processor family

namespace dibload::dib {

bool WideDiffusionAvailable() { return false; }
void DiffuseRowsWide(unsigned, NearestColor&, const std::uint32_t*, const std::uint32_t*, const std::uint8_t*,
                     const std::int16_t*, std::int16_t*, std::uint8_t*, std::uint32_t, std::size_t, bool) {}
bool SearchWide(NearestColor&, const std::uint32_t*, std::size_t, std::uint8_t*) { return false; }

}  // namespace dibload::dib

#endif
