#include "dib/cell_bounds.h"

#include <algorithm>

#include "dib/color_search.h"
#include "dib/palette_refine.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define DIBLOAD_BOUNDS_WIDE 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {

namespace {

// Folds lanes of (least distance, first entry of it) into *bound and
// *anchor: the least distance, and of equals the lowest entry.
void TakeLeast(const std::uint32_t* lanes, const std::uint32_t* firsts, unsigned count, std::uint32_t* bound,
               unsigned* anchor) {
  for (unsigned lane = 0; lane < count; ++lane) {
    if (lanes[lane] < *bound || (lanes[lane] == *bound && firsts[lane] < *anchor)) {
      *bound = lanes[lane];
      *anchor = firsts[lane];
    }
  }
}

#if defined(DIBLOAD_BOUNDS_WIDE)
__attribute__((target("avx2"))) inline __m256i Load8(const std::uint32_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The searches of Candidates eight entries at a time, where the processor
// has AVX2: over the entries [0, 8 * (count / 8)), whose end they return.
// Every distance is below 2^31.
__attribute__((target("avx2"))) unsigned AnchorWide(const std::uint32_t* farR, const std::uint32_t* farG,
                                                    const std::uint32_t* farB, unsigned count, std::uint32_t* bound,
                                                    unsigned* anchor) {
  __m256i least = _mm256_set1_epi32(0x7FFFFFFF), first = _mm256_setzero_si256();
  __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  unsigned i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i far = _mm256_add_epi32(_mm256_add_epi32(Load8(farR + i), Load8(farG + i)), Load8(farB + i));
    first = _mm256_blendv_epi8(first, index, _mm256_cmpgt_epi32(least, far));
    least = _mm256_min_epi32(least, far);
    index = _mm256_add_epi32(index, _mm256_set1_epi32(8));
  }
  alignas(32) std::uint32_t lanes[8], firsts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), least);
  _mm256_store_si256(reinterpret_cast<__m256i*>(firsts), first);
  if (i > 0) TakeLeast(lanes, firsts, 8, bound, anchor);
  return i;
}

// The entries whose least distance is at most `bound`, into chosen[*n...].
__attribute__((target("avx2"))) unsigned WithinWide(const std::uint32_t* leastR, const std::uint32_t* leastG,
                                                    const std::uint32_t* leastB, unsigned count, std::uint32_t bound,
                                                    std::uint8_t* chosen, unsigned* n) {
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(bound));
  unsigned i = 0, kept = *n;
  for (; i + 8 <= count; i += 8) {
    const __m256i least =
        _mm256_add_epi32(_mm256_add_epi32(Load8(leastR + i), Load8(leastG + i)), Load8(leastB + i));
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(least, limit)))) ^ 0xFFu;
    AppendLanes(mask, i, 8, chosen, &kept);  // kept <= i: the eight bytes lie within the entries
  }
  *n = kept;
  return i;
}
#endif

}  // namespace

bool CellBounds::Init(const Rgb8* palette, unsigned count, unsigned cellBits) {
  count_ = std::clamp(count, 1u, 256u);
  cellBits_ = std::clamp(cellBits, 1u, kMostCellBits);
  const unsigned positions = 1u << cellBits_;
  const std::size_t needed = 3 * std::size_t{positions} * count_;
  if (needed > room_) {
    room_ = 0;
    if (!least_.Reset(needed) || !greatest_.Reset(needed)) return false;
    room_ = needed;
  }
  for (unsigned i = 0; i < count_; ++i) {
    levels_[0][i] = palette[i].r;
    levels_[1][i] = palette[i].g;
    levels_[2][i] = palette[i].b;
  }
  // Without a branch, and with the count in a local (which the stores
  // cannot change), so that the compiler can take several entries at once.
  const unsigned n = count_;
  const int width = 1 << (8 - cellBits_);
  for (unsigned c = 0; c < 3; ++c) {
    const int* level = levels_[c];
    for (unsigned k = 0; k < positions; ++k) {
      const int low = static_cast<int>(k) * width, high = low + width - 1;
      std::uint32_t* least = least_.get() + (std::size_t{c} * positions + k) * n;
      std::uint32_t* greatest = greatest_.get() + (std::size_t{c} * positions + k) * n;
      for (unsigned i = 0; i < n; ++i) {
        const int value = level[i];
        // At most one of the two is above 0: the entry below the cell, or above it.
        const int inside = std::max(std::max(low - value, value - high), 0);
        const int outside = std::max(value - low, high - value);
        least[i] = static_cast<std::uint32_t>(inside * inside);
        greatest[i] = static_cast<std::uint32_t>(outside * outside);
      }
    }
  }
  return true;
}

unsigned CellBounds::Candidates(std::uint32_t cell, std::uint8_t* chosen) const {
  const unsigned positions = 1u << cellBits_;
  const std::size_t r = (0 * positions + (cell >> (2 * cellBits_))) * count_;
  const std::size_t g = (1 * positions + (cell >> cellBits_ & (positions - 1))) * count_;
  const std::size_t b = (2 * positions + (cell & (positions - 1))) * count_;
  const std::uint32_t *leastR = least_.get() + r, *leastG = least_.get() + g, *leastB = least_.get() + b;
  const std::uint32_t *farR = greatest_.get() + r, *farG = greatest_.get() + g, *farB = greatest_.get() + b;
  // The least greatest distance, and the first entry of it: the anchor.
  // Eight entries at a time with AVX2, then four, then one by one.
#if defined(DIBLOAD_BOUNDS_WIDE)
  const bool wide = WidePaletteKernels();
#endif
  std::uint32_t bound = 0xFFFFFFFFu;
  unsigned anchor = 0;
  unsigned i = 0;
#if defined(DIBLOAD_BOUNDS_WIDE)
  if (wide) i = AnchorWide(farR, farG, farB, count_, &bound, &anchor);
#endif
#if defined(__SSE2__)
  const auto load = [](const std::uint32_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  if (i + 4 <= count_) {
    // Each lane keeps its least and the first entry of it (every distance
    // is below 2^31, and below the start).
    const auto select = [](__m128i mask, __m128i one, __m128i other) {
      return _mm_or_si128(_mm_and_si128(mask, one), _mm_andnot_si128(mask, other));
    };
    __m128i least = _mm_set1_epi32(0x7FFFFFFF), first = _mm_setzero_si128();
    __m128i index = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)), _mm_setr_epi32(0, 1, 2, 3));
    for (; i + 4 <= count_; i += 4) {
      const __m128i far = _mm_add_epi32(_mm_add_epi32(load(farR + i), load(farG + i)), load(farB + i));
      const __m128i less = _mm_cmplt_epi32(far, least);
      least = select(less, far, least);
      first = select(less, index, first);
      index = _mm_add_epi32(index, _mm_set1_epi32(4));
    }
    alignas(16) std::uint32_t lanes[4], firsts[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), least);
    _mm_store_si128(reinterpret_cast<__m128i*>(firsts), first);
    TakeLeast(lanes, firsts, 4, &bound, &anchor);
  }
#endif
  // After every entry above: a later one is the anchor only when it is
  // strictly nearer.
  for (; i < count_; ++i) {
    const std::uint32_t far = farR[i] + farG[i] + farB[i];
    anchor = far < bound ? i : anchor;
    bound = std::min(bound, far);
  }
  unsigned n = 0;
  i = 0;
#if defined(DIBLOAD_BOUNDS_WIDE)
  if (wide) i = WithinWide(leastR, leastG, leastB, count_, bound, chosen, &n);
#endif
#if defined(__SSE2__)
  const __m128i limit = _mm_set1_epi32(static_cast<int>(bound));  // bound < 2^31
  for (; i + 4 <= count_; i += 4) {
    const __m128i least = _mm_add_epi32(_mm_add_epi32(load(leastR + i), load(leastG + i)), load(leastB + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(least, limit)))) ^ 15u;
    AppendLanes(mask, i, 4, chosen, &n);  // n <= i: the four bytes lie within the entries
  }
#endif
  for (; i < count_; ++i) {
    chosen[n] = static_cast<std::uint8_t>(i);
    n += leastR[i] + leastG[i] + leastB[i] <= bound ? 1 : 0;
  }
  // Of those, the entries that some colour of the cell has at least as near
  // as the anchor: |p - e|^2 - |p - a|^2 is, along each channel, a line in
  // p's level, least at one end of the cell.
  const int width = 1 << (8 - cellBits_);
  int low[3];
  low[0] = static_cast<int>(cell >> (2 * cellBits_)) * width;
  low[1] = static_cast<int>(cell >> cellBits_ & (positions - 1)) * width;
  low[2] = static_cast<int>(cell & (positions - 1)) * width;
  unsigned kept = 0;
  for (unsigned at = 0; at < n; ++at) {
    const unsigned e = chosen[at];
    int least = 0;
    for (unsigned c = 0; c < 3; ++c) {
      const int toward = levels_[c][e] - levels_[c][anchor];
      const int level = toward > 0 ? low[c] + width - 1 : low[c];
      least += levels_[c][e] * levels_[c][e] - levels_[c][anchor] * levels_[c][anchor] - 2 * level * toward;
    }
    chosen[kept] = static_cast<std::uint8_t>(e);
    kept += least <= 0 ? 1 : 0;
  }
  return kept;
}

}  // namespace dibload::dib
