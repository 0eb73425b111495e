#include "dib/cell_bounds.h"

#include <algorithm>

#include "dib/color_search.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {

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
  const int width = 1 << (8 - cellBits_);
  for (unsigned c = 0; c < 3; ++c) {
    for (unsigned k = 0; k < positions; ++k) {
      const int low = static_cast<int>(k) * width, high = low + width - 1;
      std::uint32_t* least = least_.get() + (std::size_t{c} * positions + k) * count_;
      std::uint32_t* greatest = greatest_.get() + (std::size_t{c} * positions + k) * count_;
      for (unsigned i = 0; i < count_; ++i) {
        const int value = c == 0 ? palette[i].r : c == 1 ? palette[i].g : palette[i].b;
        levels_[c][i] = value;
        const int inside = value < low ? low - value : value > high ? value - high : 0;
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
  std::uint32_t bound = 0xFFFFFFFFu;
  unsigned anchor = 0;
  for (unsigned i = 0; i < count_; ++i) {
    const std::uint32_t far = farR[i] + farG[i] + farB[i];
    anchor = far < bound ? i : anchor;
    bound = std::min(bound, far);
  }
  unsigned n = 0;
  unsigned i = 0;
#if defined(__SSE2__)
  // Four entries at a time, the rest one by one.
  const __m128i limit = _mm_set1_epi32(static_cast<int>(bound));  // bound < 2^31
  const auto load = [](const std::uint32_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  for (; i + 4 <= count_; i += 4) {
    const __m128i least = _mm_add_epi32(_mm_add_epi32(load(leastR + i), load(leastG + i)), load(leastB + i));
    auto mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(least, limit)))) ^ 15u;
    while (mask != 0) {
      chosen[n++] = static_cast<std::uint8_t>(i + static_cast<unsigned>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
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
