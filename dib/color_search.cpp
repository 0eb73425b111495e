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
    units[quad].word[lane] = real ? NearestColor::WeightsOf(e.r, e.g) : 0;
    units[quads + quad].word[lane] = real ? NearestColor::WeightsOf(e.b, 0) : 0;
    units[2 * quads + quad].word[lane] =
        real ? NearestColor::BaseOf(e.r, e.g, e.b, chosen[at]) : NearestColor::kFarBase;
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
  // A lookup made again for a new palette keeps its tables and its pool,
  // and only forgets their contents.
  poolUsed_ = 0;
  cellBits_ = fine ? kMostCellBits : kMostCellBits - 1;
  shift_ = 8 - cellBits_;
  // The cells' table only as large as these cells need: 16 KB for coarse
  // cells, which stays in the cache and takes no fresh pages.
  const std::size_t cells = std::size_t{1} << (3 * cellBits_);
  if (cells > cellRoom_) {
    cellRoom_ = 0;
    if (!cells_.Reset(cells)) return false;
    cellRoom_ = cells;
  }
  std::memset(cells_.get(), 0, cells * sizeof(std::uint32_t));
  // The entries are measured against the cells when a first cell is
  // filled: a mapping that searches a small palette whole never asks.
  measured_ = false;
  return true;
}

std::uint32_t NearestColor::FillCell(std::uint32_t cell) {
  // Without memory to measure the entries, the whole palette is searched.
  if (!measured_ && !(measured_ = bounds_.Init(palette_, count_, cellBits_))) return 0;
  std::uint8_t chosen[256];
  const unsigned n = bounds_.Candidates(cell, chosen);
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
