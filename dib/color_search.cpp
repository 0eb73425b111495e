#include "dib/color_search.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {

namespace {

// The padding of a group: so far from every colour that it never wins, and
// near enough that its distance, shifted by 8, stays below 2^31.
constexpr std::int16_t kFar = 1000;
constexpr std::int32_t kFarIndex = 255;

// A candidate's squared distance and index in one number: the least of them
// is the nearest entry, the lowest index among equals.
constexpr std::uint32_t Key(std::uint32_t distance, std::uint32_t index) { return distance << 8 | index; }

}  // namespace

bool NearestColor::Init(const Rgb8* palette, unsigned count) {
  count_ = std::clamp(count, 1u, 256u);
  std::copy(palette, palette + count_, palette_);
  lastKey_ = 0xFFFFFFFFu;
  // A lookup made again for a new palette (as each pass of a refinement
  // does) keeps its tables and its pool, and only forgets their contents.
  poolUsed_ = 0;
  constexpr unsigned kPositions = 1u << kCellBits;
  constexpr int kWidth = 1 << kShift;
  if (!least_ && !least_.Reset(3 * std::size_t{kPositions} * 256)) return false;
  if (!far_ && !far_.Reset(3 * std::size_t{kPositions} * 256)) return false;
  for (unsigned c = 0; c < 3; ++c) {
    for (unsigned k = 0; k < kPositions; ++k) {
      const int low = static_cast<int>(k) * kWidth, high = low + kWidth - 1;
      std::uint32_t* least = least_.get() + (std::size_t{c} * kPositions + k) * 256;
      std::uint32_t* far = far_.get() + (std::size_t{c} * kPositions + k) * 256;
      for (unsigned i = 0; i < count_; ++i) {
        const int value = c == 0 ? palette_[i].r : c == 1 ? palette_[i].g : palette_[i].b;
        const int inside = value < low ? low - value : value > high ? value - high : 0;
        const int outside = std::max(value - low, high - value);
        least[i] = static_cast<std::uint32_t>(inside * inside);
        far[i] = static_cast<std::uint32_t>(outside * outside);
      }
    }
  }
  if (!cellStarts_ && !cellStarts_.Reset(kCells)) return false;
  if (!cellGroups_) return cellGroups_.Reset(kCells, true);
  std::memset(cellGroups_.get(), 0, kCells);
  return true;
}

// An entry can be nearest to a colour of the cell only if its least distance
// to the cell is at most the greatest distance of some entry to the cell, and
// the smallest such greatest distance bounds every colour's nearest one.
bool NearestColor::FillCell(std::uint32_t cell) {
  constexpr unsigned kPositions = 1u << kCellBits;
  const std::size_t r = (0 * kPositions + (cell >> (2 * kCellBits))) * 256;
  const std::size_t g = (1 * kPositions + (cell >> kCellBits & (kPositions - 1))) * 256;
  const std::size_t b = (2 * kPositions + (cell & (kPositions - 1))) * 256;
  const std::uint32_t *leastR = least_.get() + r, *leastG = least_.get() + g, *leastB = least_.get() + b;
  const std::uint32_t *farR = far_.get() + r, *farG = far_.get() + g, *farB = far_.get() + b;
  std::uint32_t bound = 0xFFFFFFFFu;
  for (unsigned i = 0; i < count_; ++i) bound = std::min(bound, farR[i] + farG[i] + farB[i]);
  std::uint8_t chosen[256];
  unsigned n = 0;
  unsigned i = 0;
#if defined(__SSE2__)
  // Four entries at a time (the tables hold 256, so reading past count_ is
  // inside them; those lanes are dropped).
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
  const std::size_t groups = (n + 3) / 4;
  if (poolUsed_ + groups > poolRoom_) {
    const std::size_t room = std::max<std::size_t>(poolRoom_ * 2, std::max<std::size_t>(poolUsed_ + groups, 1024));
    platform::HeapArray<Group> bigger(room);
    if (!bigger) return false;
    if (poolUsed_ > 0) std::memcpy(static_cast<void*>(bigger.get()), pool_.get(), poolUsed_ * sizeof(Group));
    pool_.swap(bigger);
    poolRoom_ = room;
  }
  Group* group = pool_.get() + poolUsed_;
  for (std::size_t k = 0; k < groups; ++k) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      const std::size_t at = 4 * k + lane;
      const bool real = at < n;
      const Rgb8& e = palette_[real ? chosen[at] : 0];
      group[k].rg[2 * lane] = real ? std::int16_t{e.r} : kFar;
      group[k].rg[2 * lane + 1] = real ? std::int16_t{e.g} : kFar;
      group[k].b0[2 * lane] = real ? std::int16_t{e.b} : kFar;
      group[k].b0[2 * lane + 1] = 0;
      group[k].index[lane] = real ? std::int32_t{chosen[at]} : kFarIndex;
    }
  }
  cellStarts_[cell] = static_cast<std::uint32_t>(poolUsed_);
  cellGroups_[cell] = static_cast<std::uint8_t>(groups);
  poolUsed_ += groups;
  return true;
}

std::uint8_t NearestColor::SearchAll(unsigned r, unsigned g, unsigned b) const {
  std::uint32_t best = 0xFFFFFFFFu;
  for (unsigned i = 0; i < count_; ++i) {
    const int dr = static_cast<int>(r) - palette_[i].r, dg = static_cast<int>(g) - palette_[i].g,
              db = static_cast<int>(b) - palette_[i].b;
    best = std::min(best, Key(static_cast<std::uint32_t>(dr * dr + dg * dg + db * db), i));
  }
  return static_cast<std::uint8_t>(best & 0xFF);
}

}  // namespace dibload::dib
