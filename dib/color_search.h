// Nearest-colour lookup in a palette of up to 256 entries, exact in squared
// RGB distance (ties go to the lowest index), without a search of the whole
// palette per pixel.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/heap.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {

struct Rgb8 {
  std::uint8_t r = 0, g = 0, b = 0;
};

class NearestColor {
 public:
  // False when there is no memory for the lookup tables; `count` is 1..256.
  bool Init(const Rgb8* palette, unsigned count);
  // The index of the entry nearest to (r, g, b), each 0..255. (Should a
  // cell's candidates find no room, the whole palette is searched instead.)
  std::uint8_t Find(unsigned r, unsigned g, unsigned b) {
    const std::uint32_t key = r << 16 | g << 8 | b;
    if (key == lastKey_) return lastIndex_;  // runs of one colour are common
    lastKey_ = key;
    lastIndex_ = Search(r, g, b);
    return lastIndex_;
  }
  // The same without remembering the last colour (for callers that keep
  // their own, such as several chains of searches at once).
  std::uint8_t Search(unsigned r, unsigned g, unsigned b) {
    const std::uint32_t cell = (r >> kShift) << (2 * kCellBits) | (g >> kShift) << kCellBits | b >> kShift;
    if (cellGroups_[cell] == 0 && !FillCell(cell)) return SearchAll(r, g, b);
    return SearchCell(cell, r, g, b);
  }

 private:
  static constexpr unsigned kCellBits = 4;  // a cell is 16 levels a channel wide
  static constexpr unsigned kShift = 8 - kCellBits;
  static constexpr unsigned kCells = 1u << (3 * kCellBits);

  // Four candidates as the search reads them, several at once: red beside
  // green, blue beside a zero (so that one multiply-add gives a sum of two
  // squares), and their indices. A group is filled up with a far colour
  // that never wins.
  struct Group {
    std::int16_t rg[8];
    std::int16_t b0[8];
    std::int32_t index[4];
  };

  bool FillCell(std::uint32_t cell);
  std::uint8_t SearchCell(std::uint32_t cell, unsigned r, unsigned g, unsigned b) const {
    return SearchGroups(pool_.get() + cellStarts_[cell], cellGroups_[cell], r, g, b);
  }
  static std::uint8_t SearchGroups(const Group* group, unsigned groups, unsigned r, unsigned g, unsigned b);
  std::uint8_t SearchAll(unsigned r, unsigned g, unsigned b) const;

  Rgb8 palette_[256];
  unsigned count_ = 0;
  std::uint32_t lastKey_ = 0xFFFFFFFFu;
  std::uint8_t lastIndex_ = 0;
  // The inverse colour map, built lazily: a cell's candidates are found the
  // first time it is asked for, and kept in one growing pool of groups, in
  // the order of their indices.
  platform::HeapArray<std::uint32_t> cellStarts_;
  platform::HeapArray<std::uint8_t> cellGroups_;  // 0: not yet filled
  platform::HeapArray<Group> pool_;
  std::size_t poolUsed_ = 0, poolRoom_ = 0;
  // For each channel, each of the 16 cell positions along it and each entry:
  // the entry's least and greatest squared distance to the cell along that
  // channel, so that a cell's bounds are three sums.
  platform::HeapArray<std::uint32_t> least_, far_;  // [channel][position][entry]
};

// In the header, so that a caller's loop of searches keeps it inline.
inline std::uint8_t NearestColor::SearchGroups(const Group* group, unsigned groups, unsigned r, unsigned g,
                                               unsigned b) {
#if defined(__SSE2__)
  // Every candidate of the cell, four at a time and without a branch: the
  // least key is the answer. Two groups a step, each into its own least, so
  // that the two chains of comparisons overlap.
  const __m128i rg = _mm_set1_epi32(static_cast<int>(r | g << 16));
  const __m128i b0 = _mm_set1_epi32(static_cast<int>(b));
  const auto keyOf = [&](const Group& candidates) {
    const __m128i dRg = _mm_sub_epi16(rg, _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates.rg)));
    const __m128i dB = _mm_sub_epi16(b0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates.b0)));
    const __m128i distance = _mm_add_epi32(_mm_madd_epi16(dRg, dRg), _mm_madd_epi16(dB, dB));
    return _mm_or_si128(_mm_slli_epi32(distance, 8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(candidates.index)));
  };
  const auto least = [](__m128i one, __m128i other) {
    const __m128i less = _mm_cmplt_epi32(one, other);
    return _mm_or_si128(_mm_and_si128(less, one), _mm_andnot_si128(less, other));
  };
  __m128i best = _mm_set1_epi32(0x7FFFFFFF), second = best;
  unsigned k = 0;
  for (; k + 2 <= groups; k += 2) {
    best = least(keyOf(group[k]), best);
    second = least(keyOf(group[k + 1]), second);
  }
  if (k < groups) best = least(keyOf(group[k]), best);
  best = least(second, best);
  __m128i other = _mm_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2));
  __m128i less = _mm_cmplt_epi32(other, best);
  best = _mm_or_si128(_mm_and_si128(less, other), _mm_andnot_si128(less, best));
  other = _mm_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1));
  less = _mm_cmplt_epi32(other, best);
  best = _mm_or_si128(_mm_and_si128(less, other), _mm_andnot_si128(less, best));
  return static_cast<std::uint8_t>(_mm_cvtsi128_si32(best) & 0xFF);
#else
  std::uint32_t best = 0xFFFFFFFFu;
  for (unsigned k = 0; k < groups; ++k) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      const int dr = static_cast<int>(r) - group[k].rg[2 * lane], dg = static_cast<int>(g) - group[k].rg[2 * lane + 1],
                db = static_cast<int>(b) - group[k].b0[2 * lane];
      best = std::min(best, static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 |
                                static_cast<std::uint32_t>(group[k].index[lane]));
    }
  }
  return static_cast<std::uint8_t>(best & 0xFF);
#endif
}

}  // namespace dibload::dib
