// The wide walk: diffuse_rows.h's walk with a search of sixteen candidates
// at once (one AVX-512 register of 32-bit keys, a distance and an index in
// each, the least of them the answer, as in the lookup's own search), or of
// the whole palette held in registers when it has 16 entries or fewer.
#include "dib/quantize_wide.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DIBLOAD_WIDE_DIFFUSION 1
#include <immintrin.h>
#endif

namespace dibload::dib {
namespace {

std::atomic<bool> wideOn{true}, dotsOn{true};

}  // namespace

void SetWideMapping(bool on) { wideOn.store(on, std::memory_order_relaxed); }
void SetWideDotProducts(bool on) { dotsOn.store(on, std::memory_order_relaxed); }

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

// The keys of sixteen candidates (their weights and bases, as the lookup's
// units hold them) for the colour whose levels times 128, red beside green
// and blue beside a zero, are in every 32-bit lane of `rg` and `b0`.
inline __m512i KeysOf(__m512i rgWeights, __m512i bWeights, __m512i bases, __m512i rg, __m512i b0) {
  return _mm512_add_epi32(_mm512_add_epi32(_mm512_madd_epi16(rg, rgWeights), _mm512_madd_epi16(b0, bWeights)), bases);
}

// `sums` plus the sums of the products of pairs of 16-bit lanes of `a` and
// `b` (a multiply-add, then an add), in one instruction where the processor
// has AVX512_VNNI's (kDot, chosen at run time): it wraps as the add does,
// and no key comes near wrapping, so the keys are the same. (Written out,
// so that the rest of these kernels stays compiled for processors without
// it.)
template <bool kDot>
inline __m512i AddProducts(__m512i sums, __m512i a, __m512i b) {
  if constexpr (kDot) {
    __asm__("vpdpwssd %2, %1, %0" : "+v"(sums) : "v"(a), "vm"(b));
    return sums;
  } else {
    return _mm512_add_epi32(sums, _mm512_madd_epi16(a, b));
  }
}

// The colour 0xRRGGBB in every lane as KeysOf reads it: the key's bytes
// (blue, green, red, zero) shuffled to red, zero, green, zero and to blue,
// zero, zero, zero, then times 128.
struct Spread {
  __m512i rg, b0;
  explicit Spread(std::uint32_t key) {
    const __m512i k = _mm512_set1_epi32(static_cast<int>(key));
    rg = _mm512_slli_epi16(_mm512_shuffle_epi8(k, _mm512_set1_epi32(static_cast<int>(0x80018002u))), 7);
    b0 = _mm512_slli_epi16(_mm512_shuffle_epi8(k, _mm512_set1_epi32(static_cast<int>(0x80808000u))), 7);
  }
};

// Four 32-bit words in each 128-bit lane (byte shuffles work within lanes).
inline __m512i InEachLane(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  const int i = static_cast<int>(a), j = static_cast<int>(b), k = static_cast<int>(c), l = static_cast<int>(d);
  return _mm512_setr_epi32(i, j, k, l, i, j, k, l, i, j, k, l, i, j, k, l);
}

inline std::uint8_t IndexOfLeast(__m512i keys) {
  return static_cast<std::uint8_t>(_mm512_reduce_min_epi32(keys) & 0xFF);
}

// The candidates of the colour's cell, four fours at a time: the lanes past
// the cell's last four are not read (a masked load), and hold a candidate
// that never wins.
// The lookup's parts are kept here, out of the way of the walk's stores
// (which could change anything as far as the compiler knows), and the pool
// asked for again after a fill.
struct CellSearch {
  NearestColor& nearest;
  const std::uint32_t* cells = nearest.Cells();
  const NearestColor::Unit* pool = nearest.Pool();
  const unsigned shift = nearest.CellShift(), bits = nearest.CellBits();

  std::uint8_t operator()(std::uint32_t key) {
    return Find(key, NearestColor::CellIndex(key >> 16, key >> 8 & 0xFF, key & 0xFF, shift, bits));
  }
  // The same for a colour whose cell is known.
  std::uint8_t Find(std::uint32_t key, std::uint32_t cell) {
    std::uint32_t where = cells[cell];
    if (where == 0) {
      const unsigned r = key >> 16, g = key >> 8 & 0xFF, b = key & 0xFF;
      where = nearest.CellOf(r, g, b);
      if (where == 0) return nearest.SearchAll(r, g, b);
      pool = nearest.Pool();
    }
    const NearestColor::Unit* units = NearestColor::UnitsIn(pool, where);
    const unsigned quads = NearestColor::QuadsOf(where);  // at least one
    const Spread colour(key);
    const __m512i farBase = _mm512_set1_epi32(static_cast<int>(NearestColor::kFarBase));
    const auto keysAt = [&](unsigned q) {
      const unsigned left = quads - q < 4 ? quads - q : 4;
      const auto lanes = static_cast<__mmask16>((1u << (4 * left)) - 1);
      const __m512i rgWeights = _mm512_maskz_loadu_epi32(lanes, units + q);
      const __m512i bWeights = _mm512_maskz_loadu_epi32(lanes, units + quads + q);
      const __m512i bases = _mm512_mask_loadu_epi32(farBase, lanes, units + 2 * quads + q);
      return KeysOf(rgWeights, bWeights, bases, colour.rg, colour.b0);
    };
    __m512i best = keysAt(0);
    for (unsigned q = 4; q < quads; q += 4) best = _mm512_min_epi32(best, keysAt(q));
    return IndexOfLeast(best);
  }
  // What a copy learnt (the pool, moved by a fill).
  void Keep(const CellSearch& copy) { pool = copy.pool; }
  // The cell of each lane's colour 0x00RRGGBB.
  __m256i CellsOf(__m256i keys) const {
    const __m128i s = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m256i mask = _mm256_set1_epi32(static_cast<int>((1u << bits) - 1));
    const __m256i r = _mm256_srl_epi32(_mm256_srli_epi32(keys, 16), s);
    const __m256i g = _mm256_and_si256(_mm256_srl_epi32(_mm256_srli_epi32(keys, 8), s), mask);
    const __m256i b = _mm256_and_si256(_mm256_srl_epi32(keys, s), mask);
    const __m128i toG = _mm_cvtsi32_si128(static_cast<int>(bits)), toR = _mm_cvtsi32_si128(static_cast<int>(2 * bits));
    return _mm256_or_si256(_mm256_or_si256(_mm256_sll_epi32(r, toR), _mm256_sll_epi32(g, toG)), b);
  }
};

// The whole palette of at most 16 entries, in registers (as a cell's
// candidates: see KeysOf); or, to search many colours at once (a colour in
// each 32-bit lane, the entries one after the other), the same weights and
// bases one entry at a time. (The padding never wins.)
struct WholeSearch {
  __m512i rgWeights, bWeights, bases;
  static constexpr unsigned kEntries = 16;
  alignas(64) std::uint32_t rgWeight[kEntries], bWeight[kEntries], base[kEntries];

  explicit WholeSearch(const NearestColor::Unit* whole)
      : rgWeights(_mm512_loadu_si512(whole)), bWeights(_mm512_loadu_si512(whole + 4)),
        bases(_mm512_loadu_si512(whole + 8)) {
    _mm512_store_si512(rgWeight, rgWeights);
    _mm512_store_si512(bWeight, bWeights);
    _mm512_store_si512(base, bases);
  }
  std::uint8_t operator()(std::uint32_t key) const {
    const Spread colour(key);
    return IndexOfLeast(KeysOf(rgWeights, bWeights, bases, colour.rg, colour.b0));
  }
  void Keep(const WholeSearch&) {}

  // The search of the diffused walk, a band in each 64-bit lane (its
  // colour's blue, green, red and a zero, each times 16, in 16-bit lanes)
  // and two entries in each 32-bit half of it: the first two multiply-adds
  // of an entry pair give the even entry's blue and green and the odd one's
  // red, the others (of the colour with its halves swapped) the even
  // entry's red and the odd one's blue and green. The weights are 8 times
  // the lookup's (-32 times the levels, which fit 16 bits), for colours
  // times 16 instead of 128: the same products. The least of the sixteen
  // keys is in both halves of each band's lane.
  struct Pairs {
    __m512i straight[kEntries / 2], swapped[kEntries / 2], bases[kEntries / 2];
    __m512i coloursLow, coloursHigh;  // each entry's colour as the walk's lanes hold it
  };
  void MakePairs(Pairs& pairs, const std::uint32_t* colours) const {
    const auto weight = [](std::uint32_t word, unsigned half) {
      return std::uint64_t{static_cast<std::uint16_t>((word >> (16 * half) & 0xFFFF) * 8)};
    };
    for (unsigned j = 0; j < kEntries / 2; ++j) {
      const unsigned even = 2 * j, odd = 2 * j + 1;
      // Blue, green, red, zero of the colour; red, zero, blue, green swapped.
      const std::uint64_t straight = weight(bWeight[even], 0) | weight(rgWeight[even], 1) << 16 |
                                     weight(rgWeight[odd], 0) << 32;
      const std::uint64_t swapped = weight(rgWeight[even], 0) | weight(bWeight[odd], 0) << 32 |
                                    weight(rgWeight[odd], 1) << 48;
      pairs.straight[j] = _mm512_set1_epi64(static_cast<long long>(straight));
      pairs.swapped[j] = _mm512_set1_epi64(static_cast<long long>(swapped));
      pairs.bases[j] = _mm512_set1_epi64(static_cast<long long>(std::uint64_t{base[odd]} << 32 | base[even]));
    }
    pairs.coloursLow = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(colours)));
    pairs.coloursHigh = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(colours + 8)));
  }
  template <bool kDot>
  static __m512i Bands(const Pairs& pairs, __m512i colour) {
    const __m512i swapped = _mm512_shuffle_epi32(colour, _MM_PERM_CDAB);
    __m512i keys[kEntries / 2];
    for (unsigned j = 0; j < kEntries / 2; ++j) {
      keys[j] = AddProducts<kDot>(AddProducts<kDot>(pairs.bases[j], colour, pairs.straight[j]), swapped,
                                  pairs.swapped[j]);
    }
    // A tree of minima, the shortest chain.
    for (unsigned n = kEntries / 2; n > 1; n /= 2) {
      for (unsigned j = 0; j < n / 2; ++j) keys[j] = _mm512_min_epi32(keys[j], keys[j + n / 2]);
    }
    return _mm512_min_epi32(keys[0], _mm512_shuffle_epi32(keys[0], _MM_PERM_CDAB));
  }
  // The nearest entry of each lane's colour, given as red beside green and
  // blue beside a zero, each times 128: the index in each lane's low byte;
  // for kGroups registers of colours at once, which share each entry's
  // weights.
  template <bool kDot, unsigned kGroups>
  void Lanes(const __m512i* colourRg, const __m512i* colourB0, __m512i* least) const {
    __m512i best[kGroups], second[kGroups];
    for (unsigned g = 0; g < kGroups; ++g) best[g] = second[g] = _mm512_set1_epi32(0x7FFFFFFF);
    for (unsigned i = 0; i < kEntries; i += 2) {
      const auto keysOf = [&](unsigned e, __m512i* into) {
        const __m512i rg = _mm512_set1_epi32(static_cast<int>(rgWeight[e]));
        const __m512i b = _mm512_set1_epi32(static_cast<int>(bWeight[e]));
        const __m512i entryBase = _mm512_set1_epi32(static_cast<int>(base[e]));
        for (unsigned g = 0; g < kGroups; ++g) {
          into[g] = _mm512_min_epi32(into[g],
                                     AddProducts<kDot>(AddProducts<kDot>(entryBase, colourRg[g], rg), colourB0[g], b));
        }
      };
      keysOf(i, best);
      keysOf(i + 1, second);
    }
    for (unsigned g = 0; g < kGroups; ++g) least[g] = _mm512_min_epi32(best[g], second[g]);
  }
};

// The walk of a row of kActive bands. A column's error for the row below
// (3/16 from the pixel after it, 5/16 from its own, 1/16 from the one
// before) is summed in registers as the walk passes and stored once, when
// it is whole; the sums are those of the portable walk (16-bit sums wrap
// alike in any order, and none wraps).
// A column's pixels (0x00RRGGBB) of the rows at `rows` (eight addresses),
// and their shares of diffusion (in each of the three channels' bytes) from
// the contrasts at `contrasts`: four bytes read at each (a colour's three and
// one more), but for the last column, whose pixels may end their block.
struct ColumnReader {
  __m256i active;  // all ones in the lanes of real bands
  std::uint32_t width;
  // (Copies, which the walk keeps in its registers: its stores could
  // change anything that it reads through a pointer.)
  const std::uint8_t* rowAt[kWideBands];
  const std::uint8_t* contrastAt[kWideBands];

  // The four bytes at `offset` in each of the first kActive of `at` (three
  // where `last`), the lanes after them 0: loads of their own, which overlap,
  // where a gather of eight is microcode that holds up everything after it.
  template <unsigned kActive>
  static __m256i Words(const std::uint8_t* const* at, std::size_t offset, bool last) {
    const auto word = [&](unsigned k) {
      if (k >= kActive) return 0;
      const std::uint8_t* p = at[k] + offset;
      std::uint32_t w;
      if (last) [[unlikely]] {
        w = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
      } else {
        std::memcpy(&w, p, sizeof w);
      }
      return static_cast<int>(w);
    };
    return _mm256_setr_epi32(word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7));
  }
  template <unsigned kActive>
  __m256i Pixels(std::uint32_t column) const {
    const __m256i words = Words<kActive>(rowAt, 3 * std::size_t{column}, column + 1 == width);
    return _mm256_and_si256(words, _mm256_set1_epi32(0xFFFFFF));
  }
  // DiffusedShare of the largest of the three contrasts, as
  // min(max(13 - activity / 2, 2), 12) (the same for every activity).
  template <unsigned kActive>
  __m256i Shares(std::uint32_t column) const {
    const __m256i c = Words<kActive>(contrastAt, 3 * std::size_t{column}, false);
    const __m256i most = _mm256_and_si256(_mm256_max_epu8(_mm256_max_epu8(c, _mm256_srli_epi32(c, 8)),
                                                          _mm256_srli_epi32(c, 16)),
                                          _mm256_set1_epi32(0xFF));
    __m256i share = _mm256_sub_epi32(_mm256_set1_epi32(13), _mm256_srli_epi32(most, 1));
    share = _mm256_min_epi32(_mm256_max_epi32(share, _mm256_set1_epi32(2)), _mm256_set1_epi32(12));
    share = _mm256_and_si256(share, active);
    return _mm256_or_si256(share, _mm256_or_si256(_mm256_slli_epi32(share, 8), _mm256_slli_epi32(share, 16)));
  }
};

template <unsigned kActive, bool kDot, class Search>
[[gnu::noinline]] void WalkBands(Search& search, const std::uint32_t* colours, const ColumnReader& columns,
                                 const std::int16_t* current, std::int16_t* below, std::uint8_t* indices,
                                 std::uint32_t width, bool forward) {
  constexpr std::size_t kColumn = kWideBands * kLanes;  // 16-bit lanes a column
  const __m512i zero = _mm512_setzero_si512();
  const __m512i limit = _mm512_set1_epi16(kCarriedLimit);
  const __m512i top = _mm512_set1_epi16(255);
  const __m512i eight = _mm512_set1_epi16(8), fifteen = _mm512_set1_epi16(15);
  const std::ptrdiff_t step = forward ? static_cast<std::ptrdiff_t>(kColumn) : -static_cast<std::ptrdiff_t>(kColumn);
  // The error passed ahead in sixteenths before their rounding shift (0:
  // none at first).
  __m512i sum = zero, behindSum = zero, hereSum = zero;
  std::int16_t* last = below;
  // Each band's last colour (none at first: no colour has a fourth byte),
  // its entry and the entry's colour. A copy of the search of the walk's
  // own, which its stores cannot change.
  constexpr unsigned kActiveLanes = (1u << kActive) - 1;
  __m256i lastKeys = _mm256_set1_epi32(-1);
  __m512i gotLanes = zero;  // the entries' colours in the bands' lanes
  alignas(8) std::uint8_t lastIndex[kWideBands] = {};
  Search local = search;
  const ColumnReader reader = columns;
  // A palette searched whole has at most 16 entries: their colours in one
  // register, for the entries found in the lanes.
  [[maybe_unused]] WholeSearch::Pairs pairs;
  if constexpr (std::is_same_v<Search, WholeSearch>) local.MakePairs(pairs, colours);
  // Each column's pixels and shares are read a column ahead, out of the
  // chain of errors (which would otherwise wait for their loads).
  __m256i pixelsAhead = _mm256_setzero_si256(), sharesAhead = pixelsAhead;
  if (width > 0) {
    pixelsAhead = reader.template Pixels<kActive>(forward ? 0 : width - 1);
    sharesAhead = reader.template Shares<kActive>(forward ? 0 : width - 1);
  }
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint32_t column = forward ? i : width - 1 - i;
    const std::size_t at = (std::size_t{column} + 1) * kColumn;
    const __m256i pixels = pixelsAhead;
    const __m512i share1 = _mm512_cvtepu8_epi16(sharesAhead);
    const __m512i share3 = _mm512_mullo_epi16(share1, _mm512_set1_epi16(3));
    const __m512i share5 = _mm512_mullo_epi16(share1, _mm512_set1_epi16(5));
    const __m512i share7 = _mm512_mullo_epi16(share1, _mm512_set1_epi16(7));
    if (i + 1 < width) {
      const std::uint32_t next = forward ? i + 1 : width - 2 - i;
      pixelsAhead = reader.template Pixels<kActive>(next);
      sharesAhead = reader.template Shares<kActive>(next);
    }
    // The colour wanted, pixel + the error carried (its sixteenths rounded,
    // limited to kCarriedLimit), each channel clamped to 0..255, in one
    // clamp of sixteenths: for x = current + ahead, pixel + Sixteenths(x) is
    // (16 pixel + 8 + x + sign(x)) >> 4 exactly, and a clamp of the error
    // then of the sum is the clamp of the sum to the two ranges' overlap,
    // max(0, pixel - limit) ..  min(255, pixel + limit), which does not
    // wait for the error. The sign of x comes from `sum` (x's sixteenths
    // before the shift) against -16 current with a saturating difference,
    // so that it does not wait for the shift. (No lane wraps: |16 current|
    // is below 2^15, as are 16 pixel + 8 + x and `sum`.)
    const __m512i pixel = _mm512_cvtepu8_epi16(pixels);
    const __m512i error16 = _mm512_loadu_si512(current + at);
    const __m512i start = _mm512_add_epi16(_mm512_slli_epi16(pixel, 4), _mm512_add_epi16(error16, eight));
    const __m512i negative16 = _mm512_sub_epi16(zero, _mm512_slli_epi16(error16, 4));
    const __m512i lowest = _mm512_slli_epi16(_mm512_max_epi16(_mm512_sub_epi16(pixel, limit), zero), 4);
    const __m512i highest = _mm512_add_epi16(_mm512_slli_epi16(_mm512_min_epi16(_mm512_add_epi16(pixel, limit), top), 4),
                                             fifteen);
    const __m512i sign = _mm512_srai_epi16(_mm512_subs_epi16(sum, negative16), 15);
    const __m512i sixteenths = _mm512_add_epi16(_mm512_add_epi16(start, _mm512_srai_epi16(sum, 4)), sign);
    const __m512i clamped = _mm512_min_epi16(_mm512_max_epi16(sixteenths, lowest), highest);
    // Each band's colour in its four lanes (blue, green, red, 0).
    const __m512i want = _mm512_srli_epi16(clamped, 4);
    // The bands whose colour is not the one that they searched last (runs
    // of one colour are common: flat parts pass on no error) search again.
    const __m256i wanted = _mm512_cvtepi16_epi8(want);
    auto missed = static_cast<unsigned>(_mm256_cmpneq_epi32_mask(wanted, lastKeys)) & kActiveLanes;
    if (missed != 0) {
      lastKeys = wanted;
      if constexpr (std::is_same_v<Search, WholeSearch>) {
        // Every band's search at once, a band in each lane; the entry's
        // colour from the index in the key's low byte (the permutation reads
        // its low 4 bits). The search's colour is `clamped` without its
        // fractions (all bits but the low four), 16 times `want`.
        const __m512i least = WholeSearch::Bands<kDot>(pairs, _mm512_and_si512(clamped, _mm512_set1_epi16(-16)));
        gotLanes = _mm512_permutex2var_epi64(pairs.coloursLow, least, pairs.coloursHigh);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(lastIndex), _mm512_cvtepi64_epi8(least));
      } else {
        // One band after the other where few search, all of them where
        // many do (without a branch for each).
        alignas(32) std::uint32_t keys[kWideBands], cells[kWideBands];
        _mm256_store_si256(reinterpret_cast<__m256i*>(keys), wanted);
        _mm256_store_si256(reinterpret_cast<__m256i*>(cells), local.CellsOf(wanted));
        if (__builtin_popcount(missed) > 2) {
#if defined(__GNUC__)
#pragma GCC unroll 8
#endif
          for (unsigned k = 0; k < kActive; ++k) lastIndex[k] = local.Find(keys[k], cells[k]);
        } else {
          do {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(missed));
            lastIndex[k] = local.Find(keys[k], cells[k]);
            missed &= missed - 1;
          } while (missed != 0);
        }
        std::uint32_t got[kWideBands] = {};
        for (unsigned k = 0; k < kActive; ++k) got[k] = colours[lastIndex[k]];
        gotLanes = _mm512_cvtepu8_epi16(
            _mm256_setr_epi32(static_cast<int>(got[0]), static_cast<int>(got[1]), static_cast<int>(got[2]),
                              static_cast<int>(got[3]), static_cast<int>(got[4]), static_cast<int>(got[5]),
                              static_cast<int>(got[6]), static_cast<int>(got[7])));
      }
    }
    for (unsigned k = 0; k < kActive; ++k) indices[std::size_t{k} * width + column] = lastIndex[k];
    // The error of each share (7, 3, 5 and 1 sixteenths of the pixel's
    // share of it): the difference times the share times each, the shares'
    // multiples made a column ahead (error * 7 fits a lane, so the product
    // is the same), rounded with the difference's sign (the product's, or
    // the product is 0 and its rounding 0 for either).
    const __m512i difference = _mm512_sub_epi16(want, gotLanes);
    const __m512i rounding = _mm512_add_epi16(_mm512_srai_epi16(difference, 15), eight);
    sum = _mm512_add_epi16(_mm512_mullo_epi16(difference, share7), rounding);
    const auto sixteenthsOf = [&](__m512i multiple) {
      return _mm512_srai_epi16(_mm512_add_epi16(_mm512_mullo_epi16(difference, multiple), rounding), 4);
    };
    std::int16_t* d = below + at;
    _mm512_storeu_si512(d - step, _mm512_add_epi16(behindSum, sixteenthsOf(share3)));
    behindSum = _mm512_add_epi16(hereSum, sixteenthsOf(share5));
    hereSum = sixteenthsOf(share1);
    last = d;
  }
  if (width > 0) {
    _mm512_storeu_si512(last, behindSum);
    _mm512_storeu_si512(last + step, hereSum);
  }
  search.Keep(local);
}

// kDot: with AVX512_VNNI's multiply-adds (a palette searched whole).
template <bool kDot, class Search>
void WalkActive(unsigned active, Search& search, const std::uint32_t* colours, const ColumnReader& reader,
                const std::int16_t* current, std::int16_t* below, std::uint8_t* indices, std::uint32_t width,
                bool forward) {
  const auto walk = [&](auto bands) {
    WalkBands<decltype(bands)::value, kDot>(search, colours, reader, current, below, indices, width, forward);
  };
  WithBands(active, walk);
}

void DiffuseWide(unsigned active, NearestColor& nearest, const std::uint32_t* colours,
                 const std::uint8_t* const* rows, const std::uint8_t* const* contrasts, const std::int16_t* current,
                 std::int16_t* below, std::uint8_t* indices, std::uint32_t width, bool forward, bool dots) {
  alignas(32) int lanes[kWideBands];
  for (unsigned k = 0; k < kWideBands; ++k) lanes[k] = k < active ? -1 : 0;
  ColumnReader reader{_mm256_load_si256(reinterpret_cast<const __m256i*>(lanes)), width, {}, {}};
  for (unsigned k = 0; k < kWideBands; ++k) {
    reader.rowAt[k] = rows[k];
    reader.contrastAt[k] = contrasts[k];
  }
  if (const NearestColor::Unit* whole = nearest.WholePalette(); whole != nullptr) {
    WholeSearch search(whole);
    if (dots) {
      WalkActive<true>(active, search, colours, reader, current, below, indices, width, forward);
    } else {
      WalkActive<false>(active, search, colours, reader, current, below, indices, width, forward);
    }
  } else {
    CellSearch search{nearest};
    WalkActive<false>(active, search, colours, reader, current, below, indices, width, forward);
  }
}

// Four pixels at a time, each with the last colour of its own lane (runs
// of one colour are common), so that four searches overlap.
template <class Search>
[[gnu::noinline]] void MapRow(Search& search, const std::uint8_t* pixels, std::uint32_t width, std::uint8_t* indices) {
  constexpr std::uint32_t kAtOnce = 4;
  std::uint32_t lastKey[kAtOnce] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  std::uint8_t lastIndex[kAtOnce] = {};
  const auto keyOf = [pixels](std::uint32_t x) {
    const std::uint8_t* p = pixels + 3 * std::size_t{x};
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  };
  std::uint32_t x = 0;
  for (; x + kAtOnce <= width; x += kAtOnce) {
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (std::uint32_t k = 0; k < kAtOnce; ++k) {
      const std::uint32_t key = keyOf(x + k);
      if (key != lastKey[k]) {
        lastKey[k] = key;
        lastIndex[k] = search(key);
      }
      indices[x + k] = lastIndex[k];
    }
  }
  for (; x < width; ++x) indices[x] = search(keyOf(x));
}

// Sixteen pixels at a time, one in each lane, against every entry of a
// palette of 16 or fewer: no run of one colour to wait for, nothing to
// branch on.
template <bool kDot>
[[gnu::noinline]] void MapRowWhole(const WholeSearch& search, const std::uint8_t* pixels, std::uint32_t width,
                                   std::uint8_t* indices) {
  // Each 128-bit lane the twelve bytes of its four pixels (blue, green, red),
  // then each pixel's red beside green and blue beside a zero.
  const __m512i spread = _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12);
  const __m512i toRg = InEachLane(0x80018002u, 0x80048005u, 0x80078008u, 0x800A800Bu);
  const __m512i toB0 = InEachLane(0x80808000u, 0x80808003u, 0x80808006u, 0x80808009u);
  constexpr std::uint32_t kAtOnce = 16;
  // The colours of sixteen pixels from their 48 bytes, `count` of them, none
  // read past them.
  const auto colours = [&](std::uint32_t x, std::uint32_t count, __m512i& rg, __m512i& b0) {
    const __mmask64 bytes = count == kAtOnce ? 0xFFFFFFFFFFFFull : (1ull << (3 * count)) - 1;
    const __m512i lanes = _mm512_permutexvar_epi32(spread, _mm512_maskz_loadu_epi8(bytes, pixels + 3 * std::size_t{x}));
    rg = _mm512_slli_epi16(_mm512_shuffle_epi8(lanes, toRg), 7);
    b0 = _mm512_slli_epi16(_mm512_shuffle_epi8(lanes, toB0), 7);
  };
  std::uint32_t x = 0;
  // Two sixteens at a time, which read each entry's weights once.
  for (; x + 2 * kAtOnce <= width; x += 2 * kAtOnce) {
    __m512i rg[2], b0[2], least[2];
    colours(x, kAtOnce, rg[0], b0[0]);
    colours(x + kAtOnce, kAtOnce, rg[1], b0[1]);
    search.template Lanes<kDot, 2>(rg, b0, least);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(indices + x), _mm512_cvtepi32_epi8(least[0]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(indices + x + kAtOnce), _mm512_cvtepi32_epi8(least[1]));
  }
  for (; x < width; x += kAtOnce) {
    const std::uint32_t n = width - x < kAtOnce ? width - x : kAtOnce;
    __m512i rg, b0, least;
    colours(x, n, rg, b0);
    search.template Lanes<kDot, 1>(&rg, &b0, &least);
    _mm_mask_storeu_epi8(indices + x, static_cast<__mmask16>(n == kAtOnce ? 0xFFFFu : (1u << n) - 1),
                         _mm512_cvtepi32_epi8(least));
  }
}

void MapWide(NearestColor& nearest, const std::uint8_t* pixels, std::uint32_t width, std::uint8_t* indices,
             bool dots) {
  if (const NearestColor::Unit* whole = nearest.WholePalette(); whole != nullptr) {
    const WholeSearch search(whole);
    if (dots) {
      MapRowWhole<true>(search, pixels, width, indices);
    } else {
      MapRowWhole<false>(search, pixels, width, indices);
    }
  } else {
    CellSearch search{nearest};
    MapRow(search, pixels, width, indices);
  }
}

void SearchAllWide(NearestColor& nearest, const std::uint32_t* keys, std::size_t count, std::uint8_t* found) {
  if (const NearestColor::Unit* whole = nearest.WholePalette(); whole != nullptr) {
    const WholeSearch search(whole);
    for (std::size_t i = 0; i < count; ++i) found[i] = search(keys[i]);
  } else {
    CellSearch search{nearest};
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

bool WideMappingAvailable() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has && wideOn.load(std::memory_order_relaxed);
}

namespace {

// Whether the wide kernels use AVX512_VNNI's multiply-adds.
bool DotProducts() {
  static const bool has = __builtin_cpu_supports("avx512vnni");
  return has && dotsOn.load(std::memory_order_relaxed);
}

}  // namespace

void DiffuseBandsWide(unsigned active, NearestColor& nearest, const std::uint32_t* colours,
                      const std::uint8_t* const* rows, const std::uint8_t* const* contrasts,
                      const std::int16_t* current, std::int16_t* below, std::uint8_t* indices, std::uint32_t width,
                      bool forward) {
  DiffuseWide(active, nearest, colours, rows, contrasts, current, below, indices, width, forward, DotProducts());
}

void MapRowWide(NearestColor& nearest, const std::uint8_t* pixels, std::uint32_t width, std::uint8_t* indices) {
  MapWide(nearest, pixels, width, indices, DotProducts());
}

bool SearchWide(NearestColor& nearest, const std::uint32_t* keys, std::size_t count, std::uint8_t* found) {
  if (!WideMappingAvailable()) return false;
  SearchAllWide(nearest, keys, count, found);
  return true;
}

}  // namespace dibload::dib

#else  // no wide walk on this compiler or processor family

namespace dibload::dib {

bool WideMappingAvailable() { return false; }
void DiffuseBandsWide(unsigned, NearestColor&, const std::uint32_t*, const std::uint8_t* const*,
                      const std::uint8_t* const*, const std::int16_t*, std::int16_t*, std::uint8_t*, std::uint32_t,
                      bool) {}
void MapRowWide(NearestColor&, const std::uint8_t*, std::uint32_t, std::uint8_t*) {}
bool SearchWide(NearestColor&, const std::uint32_t*, std::size_t, std::uint8_t*) { return false; }

}  // namespace dibload::dib

#endif
