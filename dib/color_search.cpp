#include "dib/color_search.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {

namespace {

// A candidate's squared distance and index in one number: the least of them
// is the nearest entry, the lowest index among equals.
constexpr std::uint32_t Key(std::uint32_t distance, std::uint32_t index) { return distance << 8 | index; }

// The units of a cell of `n` candidates (the palette's entries `chosen`) in
// `quads` fours, the rest padded.
void FillUnits(NearestColor::Unit* units, unsigned quads, const Rgb8* palette, const std::uint8_t* chosen,
               unsigned n) {
  for (unsigned at = 0; at < 4 * quads; ++at) {
    const unsigned quad = at / 4, lane = at % 4;
    const bool real = at < n;
    const Rgb8& e = palette[real ? chosen[at] : 0];
    units[quad].word[lane] = real ? std::uint32_t{e.r} | std::uint32_t{e.g} << 16
                                  : NearestColor::kFarLevel | NearestColor::kFarLevel << 16;
    units[quads + quad].word[lane] = real ? std::uint32_t{e.b} : NearestColor::kFarLevel;
    units[2 * quads + quad].word[lane] = real ? std::uint32_t{chosen[at]} : NearestColor::kFarIndex;
  }
}

}  // namespace

bool NearestColor::Init(const Rgb8* palette, unsigned count, bool fine) {
  count_ = std::clamp(count, 1u, 256u);
  std::copy(palette, palette + count_, palette_);
  lastKey_ = 0xFFFFFFFFu;
  if (count_ <= 16) {
    std::uint8_t all[16];
    for (unsigned i = 0; i < count_; ++i) all[i] = static_cast<std::uint8_t>(i);
    FillUnits(whole_, 4, palette_, all, count_);
  }
  // A lookup made again for a new palette (as each pass of a refinement
  // does) keeps its tables and its pool, and only forgets their contents.
  poolUsed_ = 0;
  cellBits_ = fine ? kMostCellBits : kMostCellBits - 1;
  shift_ = 8 - cellBits_;
  const unsigned positions = 1u << cellBits_;
  const int width = 1 << shift_;
  if (!least_ && !least_.Reset(3 * std::size_t{kMostPositions} * 256)) return false;
  if (!far_ && !far_.Reset(3 * std::size_t{kMostPositions} * 256)) return false;
  for (unsigned c = 0; c < 3; ++c) {
    for (unsigned k = 0; k < positions; ++k) {
      const int low = static_cast<int>(k) * width, high = low + width - 1;
      std::uint32_t* least = least_.get() + (std::size_t{c} * positions + k) * 256;
      std::uint32_t* far = far_.get() + (std::size_t{c} * positions + k) * 256;
      for (unsigned i = 0; i < count_; ++i) {
        const int value = c == 0 ? palette_[i].r : c == 1 ? palette_[i].g : palette_[i].b;
        const int inside = value < low ? low - value : value > high ? value - high : 0;
        const int outside = std::max(value - low, high - value);
        least[i] = static_cast<std::uint32_t>(inside * inside);
        far[i] = static_cast<std::uint32_t>(outside * outside);
      }
    }
  }
  constexpr std::size_t kMostCells = std::size_t{1} << (3 * kMostCellBits);
  if (!cells_ && !cells_.Reset(kMostCells)) return false;
  std::memset(cells_.get(), 0, (std::size_t{1} << (3 * cellBits_)) * sizeof(std::uint32_t));
  return true;
}

// An entry can be nearest to a colour of the cell only if its least distance
// to the cell is at most the greatest distance of some entry to the cell, and
// the smallest such greatest distance bounds every colour's nearest one.
std::uint32_t NearestColor::FillCell(std::uint32_t cell) {
  const unsigned positions = 1u << cellBits_;
  const std::size_t r = (0 * positions + (cell >> (2 * cellBits_))) * 256;
  const std::size_t g = (1 * positions + (cell >> cellBits_ & (positions - 1))) * 256;
  const std::size_t b = (2 * positions + (cell & (positions - 1))) * 256;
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
  const unsigned quads = (n + 3) / 4;
  const std::size_t units = 3 * std::size_t{quads};
  if (poolUsed_ + units > poolRoom_) {
    const std::size_t room = std::max<std::size_t>(poolRoom_ * 2, std::max<std::size_t>(poolUsed_ + units, 1024));
    // A cell's word holds the place of its first unit in 25 bits.
    if (poolUsed_ + units > std::size_t{1} << 25) return 0;
    platform::HeapArray<Unit> bigger(room);
    if (!bigger) return 0;
    if (poolUsed_ > 0) std::memcpy(static_cast<void*>(bigger.get()), pool_.get(), poolUsed_ * sizeof(Unit));
    pool_.swap(bigger);
    poolRoom_ = room;
  }
  FillUnits(pool_.get() + poolUsed_, quads, palette_, chosen, n);
  const std::uint32_t where = static_cast<std::uint32_t>(poolUsed_) << 7 | quads;
  cells_[cell] = where;
  poolUsed_ += units;
  return where;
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
