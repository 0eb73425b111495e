#include "dib/color_search.h"

#include <algorithm>
#include <cstring>

namespace dibload::dib {

bool NearestColor::Init(const Rgb8* palette, unsigned count) {
  count_ = std::clamp(count, 1u, 256u);
  std::copy(palette, palette + count_, palette_);
  poolUsed_ = 0;
  poolRoom_ = 0;
  pool_.Reset(0);
  constexpr unsigned kPositions = 1u << kCellBits;
  constexpr int kWidth = 1 << kShift;
  if (!axis_.Reset(3 * std::size_t{kPositions} * 256)) return false;
  for (unsigned c = 0; c < 3; ++c) {
    for (unsigned k = 0; k < kPositions; ++k) {
      const int low = static_cast<int>(k) * kWidth, high = low + kWidth - 1;
      std::uint32_t* row = axis_.get() + (std::size_t{c} * kPositions + k) * 256;
      for (unsigned i = 0; i < count_; ++i) {
        const int value = c == 0 ? palette_[i].r : c == 1 ? palette_[i].g : palette_[i].b;
        const int inside = value < low ? low - value : value > high ? value - high : 0;
        const int far = std::max(value - low, high - value);
        row[i] = static_cast<std::uint32_t>(inside * inside) | static_cast<std::uint32_t>(far * far) << 16;
      }
    }
  }
  return cellStarts_.Reset(kCells) && cellCounts_.Reset(kCells, true) &&
         cacheKeys_.Reset(std::size_t{1} << kCacheBits, true) && cacheValues_.Reset(std::size_t{1} << kCacheBits);
}

// An entry can be nearest to a colour of the cell only if its least distance
// to the cell is at most the greatest distance of some entry to the cell, and
// the smallest such greatest distance bounds every colour's nearest one.
bool NearestColor::FillCell(std::uint32_t cell) {
  constexpr unsigned kPositions = 1u << kCellBits;
  const std::uint32_t* red = axis_.get() + (0 * kPositions + (cell >> (2 * kCellBits))) * 256;
  const std::uint32_t* green = axis_.get() + (1 * kPositions + (cell >> kCellBits & (kPositions - 1))) * 256;
  const std::uint32_t* blue = axis_.get() + (2 * kPositions + (cell & (kPositions - 1))) * 256;
  Candidate all[256];
  std::uint32_t bound = 0xFFFFFFFFu;
  for (unsigned i = 0; i < count_; ++i) {
    const std::uint32_t r = red[i], g = green[i], b = blue[i];
    all[i] = Candidate{(r & 0xFFFF) + (g & 0xFFFF) + (b & 0xFFFF), i};
    bound = std::min(bound, (r >> 16) + (g >> 16) + (b >> 16));
  }
  const auto end = std::remove_if(all, all + count_, [&](const Candidate& c) { return c.least > bound; });
  const auto n = static_cast<std::size_t>(end - all);
  // Stable, so that among equal least distances the lower index comes first.
  std::stable_sort(all, end, [](const Candidate& a, const Candidate& b) { return a.least < b.least; });
  if (poolUsed_ + n > poolRoom_) {
    const std::size_t room = std::max<std::size_t>(poolRoom_ * 2, std::max<std::size_t>(poolUsed_ + n, 4096));
    platform::HeapArray<Candidate> bigger(room);
    if (!bigger) return false;
    if (poolUsed_ > 0) std::memcpy(bigger.get(), pool_.get(), poolUsed_ * sizeof(Candidate));
    pool_.swap(bigger);
    poolRoom_ = room;
  }
  std::memcpy(pool_.get() + poolUsed_, all, n * sizeof(Candidate));
  cellStarts_[cell] = static_cast<std::uint32_t>(poolUsed_);
  cellCounts_[cell] = static_cast<std::uint16_t>(n);
  poolUsed_ += n;
  return true;
}

std::uint8_t NearestColor::SearchCell(std::uint32_t cell, unsigned r, unsigned g, unsigned b) const {
  const Candidate* list = pool_.get() + cellStarts_[cell];
  const unsigned n = cellCounts_[cell];
  std::uint32_t best = 0xFFFFFFFFu;
  std::uint32_t chosen = list[0].index;
  for (unsigned k = 0; k < n; ++k) {
    // No later candidate can come nearer than its least distance; one at
    // exactly the best distance could only win a tie by a lower index.
    if (list[k].least > best) break;
    const Rgb8& e = palette_[list[k].index];
    const int dr = static_cast<int>(r) - e.r, dg = static_cast<int>(g) - e.g, db = static_cast<int>(b) - e.b;
    const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
    if (d < best || (d == best && list[k].index < chosen)) {
      best = d;
      chosen = list[k].index;
    }
  }
  return static_cast<std::uint8_t>(chosen);
}

std::uint8_t NearestColor::SearchAll(unsigned r, unsigned g, unsigned b) const {
  std::uint32_t best = 0xFFFFFFFFu;
  unsigned chosen = 0;
  for (unsigned i = 0; i < count_; ++i) {
    const int dr = static_cast<int>(r) - palette_[i].r, dg = static_cast<int>(g) - palette_[i].g,
              db = static_cast<int>(b) - palette_[i].b;
    const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
    if (d < best) {
      best = d;
      chosen = i;
    }
  }
  return static_cast<std::uint8_t>(chosen);
}

}  // namespace dibload::dib
