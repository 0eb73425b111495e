#include "dib/color_search.h"

#include <algorithm>

namespace dibload::dib {

bool NearestColor::Init(const Rgb8* palette, unsigned count) {
  count_ = std::clamp(count, 1u, 256u);
  std::copy(palette, palette + count_, palette_);
  return candidates_.Reset(std::size_t{kCells} * 256) && cellCounts_.Reset(kCells, true) &&
         cacheKeys_.Reset(std::size_t{1} << kCacheBits, true) && cacheValues_.Reset(std::size_t{1} << kCacheBits);
}

// An entry can be nearest to a colour of the cell only if its least distance
// to the cell is at most the greatest distance of some entry to the cell, and
// the smallest such greatest distance bounds every colour's nearest one.
void NearestColor::FillCell(unsigned cell) {
  const int lo[3] = {static_cast<int>(cell >> 8) * 16, static_cast<int>(cell >> 4 & 15) * 16,
                     static_cast<int>(cell & 15) * 16};
  std::uint32_t least[256];
  std::uint32_t bound = 0xFFFFFFFFu;
  for (unsigned i = 0; i < count_; ++i) {
    const int value[3] = {palette_[i].r, palette_[i].g, palette_[i].b};
    std::uint32_t nearest = 0, farthest = 0;
    for (int c = 0; c < 3; ++c) {
      const int low = lo[c], high = lo[c] + 15;
      const int inside = value[c] < low ? low - value[c] : value[c] > high ? value[c] - high : 0;
      const int far = std::max(value[c] - low, high - value[c]);
      nearest += static_cast<std::uint32_t>(inside * inside);
      farthest += static_cast<std::uint32_t>(far * far);
    }
    least[i] = nearest;
    bound = std::min(bound, farthest);
  }
  std::uint8_t* list = candidates_.get() + std::size_t{cell} * 256;
  std::uint16_t n = 0;
  for (unsigned i = 0; i < count_; ++i) {
    if (least[i] <= bound) list[n++] = static_cast<std::uint8_t>(i);
  }
  cellCounts_[cell] = n;
}

std::uint8_t NearestColor::Search(unsigned r, unsigned g, unsigned b) {
  const unsigned cell = (r >> 4) << 8 | (g >> 4) << 4 | b >> 4;
  if (cellCounts_[cell] == 0) FillCell(cell);
  const std::uint8_t* list = candidates_.get() + std::size_t{cell} * 256;
  const unsigned n = cellCounts_[cell];
  std::uint32_t best = 0xFFFFFFFFu;
  std::uint8_t chosen = list[0];
  for (unsigned k = 0; k < n; ++k) {
    const Rgb8& e = palette_[list[k]];
    const int dr = static_cast<int>(r) - e.r, dg = static_cast<int>(g) - e.g, db = static_cast<int>(b) - e.b;
    const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
    if (d < best) {
      best = d;
      chosen = list[k];
    }
  }
  return chosen;
}

}  // namespace dibload::dib
