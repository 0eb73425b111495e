// Nearest-colour lookup in a palette of up to 256 entries, exact in squared
// RGB distance (ties go to the lowest index), without a search of the whole
// palette per pixel.
#pragma once

#include <algorithm>
#include <cstdint>

#include "dib/cell_bounds.h"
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
  // False when there is no memory for the table of cells; `count` is 1..256.
  // With `fine` cells (8 levels a channel wide instead of 16), a cell holds
  // fewer candidates (about 10 instead of 25 to 40 of a 256-entry palette,
  // for a photograph's colours) but eight times as many cells are filled:
  // for a mapping of many pixels, not for a few searches.
  bool Init(const Rgb8* palette, unsigned count, bool fine = false);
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
    const std::uint32_t where = CellOf(r, g, b);
    if (where == 0) return SearchAll(r, g, b);
    return SearchQuads(UnitsOf(where), QuadsOf(where), r, g, b);
  }

  // A cell's candidates as the searches read them, four or sixteen at once:
  // in fours, each four three units of 32-bit words, one after the other for
  // the whole cell (the red and green weights of all its fours, then the
  // blue ones, then the bases). For an entry e of index i, its weights are
  // -4 times its levels as 16-bit lanes (red beside green, blue beside a
  // zero) and its base (|e|^2 << 8) + i, so that for a colour p whose levels
  // are taken times 128 (red beside green, blue beside a zero), two
  // multiply-adds and the base give 256 (|p - e|^2 - |p|^2) + i: the least of
  // them is the nearest entry, the lowest index among equals (|p|^2 is the
  // same for every entry). A cell's last four is filled up with candidates
  // of no weight and the greatest base, which never win.
  struct Unit {
    std::uint32_t word[4];
  };
  static constexpr std::uint32_t kFarBase = 0x7FFFFFFF;  // its index byte 255
  static constexpr std::uint32_t WeightsOf(unsigned low, unsigned high) {
    return ((0x10000u - 4 * low) & 0xFFFFu) | ((0x10000u - 4 * high) & 0xFFFFu) << 16;
  }
  static constexpr std::uint32_t BaseOf(unsigned r, unsigned g, unsigned b, unsigned index) {
    return (r * r + g * g + b * b) << 8 | index;
  }

  // The candidates of the cell of (r, g, b), found the first time that it
  // is asked for: give them to UnitsOf and QuadsOf. 0 when they find no room
  // (search the whole palette then). For kernels of wider registers.
  std::uint32_t CellOf(unsigned r, unsigned g, unsigned b) {
    const std::uint32_t cell = CellIndex(r, g, b, shift_, cellBits_);
    const std::uint32_t where = cells_[cell];
    return where != 0 ? where : FillCell(cell);
  }
  const Unit* UnitsOf(std::uint32_t where) const { return UnitsIn(pool_.get(), where); }
  static const Unit* UnitsIn(const Unit* pool, std::uint32_t where) { return pool + (where >> 7); }
  // The same in parts, for a kernel that keeps them in its registers
  // between searches: the cells' words (0 for a cell not yet filled, which
  // CellOf fills), the units' pool (which CellOf may move: ask again after
  // a fill), and the cell of a colour.
  const std::uint32_t* Cells() const { return cells_.get(); }
  const Unit* Pool() const { return pool_.get(); }
  unsigned CellShift() const { return shift_; }
  unsigned CellBits() const { return cellBits_; }
  static std::uint32_t CellIndex(unsigned r, unsigned g, unsigned b, unsigned shift, unsigned bits) {
    return (r >> shift) << (2 * bits) | (g >> shift) << bits | b >> shift;
  }
  // How many fours of candidates (at most 64): the cell has three times as
  // many units.
  static unsigned QuadsOf(std::uint32_t where) { return where & 0x7F; }
  // With 16 entries or fewer, the whole palette as the units of a cell of
  // four fours (padded likewise), so that a kernel can keep it in its
  // registers; null otherwise.
  const Unit* WholePalette() const { return count_ <= 16 ? whole_ : nullptr; }

  std::uint8_t SearchAll(unsigned r, unsigned g, unsigned b) const;
  // Every candidate of a cell's `quads` fours, four at a time.
  static std::uint8_t SearchQuads(const Unit* units, unsigned quads, unsigned r, unsigned g, unsigned b);

 private:
  // A cell is 1 << shift_ levels a channel wide, 1 << cellBits_ cells along
  // each channel.
  static constexpr unsigned kMostCellBits = CellBounds::kMostCellBits;
  unsigned cellBits_ = 4, shift_ = 4;

  std::uint32_t FillCell(std::uint32_t cell);

  Rgb8 palette_[256];
  unsigned count_ = 0;
  std::uint32_t lastKey_ = 0xFFFFFFFFu;
  std::uint8_t lastIndex_ = 0;
  Unit whole_[12] = {};
  // The inverse colour map, built lazily: a cell's candidates are found the
  // first time it is asked for, and kept in one growing pool of units, in
  // the order of their indices. A cell's word is its first unit times 128
  // plus its fours, 0 while it is not filled.
  platform::HeapArray<std::uint32_t> cells_;
  std::size_t cellRoom_ = 0;
  platform::HeapArray<Unit> pool_;
  std::size_t poolUsed_ = 0, poolRoom_ = 0;
  // Which entries a cell's candidates are, measured for this palette when
  // `measured_`.
  CellBounds bounds_;
  bool measured_ = false;
};

// In the header, so that a caller's loop of searches keeps it inline.
inline std::uint8_t NearestColor::SearchQuads(const Unit* units, unsigned quads, unsigned r, unsigned g,
                                              unsigned b) {
  const Unit* rgs = units;
  const Unit* bs = units + quads;
  const Unit* bases = units + 2 * quads;
#if defined(__SSE2__)
  // Every candidate of the cell, four at a time and without a branch: the
  // least key is the answer. Two fours a step, each into its own least, so
  // that the two chains of comparisons overlap.
  const __m128i rg = _mm_set1_epi32(static_cast<int>((r | g << 16) << 7));
  const __m128i b0 = _mm_set1_epi32(static_cast<int>(b << 7));
  const auto load = [](const Unit& unit) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit.word)); };
  const auto keyOf = [&](unsigned quad) {
    const __m128i products = _mm_add_epi32(_mm_madd_epi16(rg, load(rgs[quad])), _mm_madd_epi16(b0, load(bs[quad])));
    return _mm_add_epi32(products, load(bases[quad]));
  };
  const auto least = [](__m128i one, __m128i other) {
    const __m128i less = _mm_cmplt_epi32(one, other);
    return _mm_or_si128(_mm_and_si128(less, one), _mm_andnot_si128(less, other));
  };
  __m128i best = _mm_set1_epi32(static_cast<int>(kFarBase)), second = best;
  unsigned k = 0;
  for (; k + 2 <= quads; k += 2) {
    best = least(keyOf(k), best);
    second = least(keyOf(k + 1), second);
  }
  if (k < quads) best = least(keyOf(k), best);
  best = least(second, best);
  best = least(_mm_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2)), best);
  best = least(_mm_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1)), best);
  return static_cast<std::uint8_t>(_mm_cvtsi128_si32(best) & 0xFF);
#else
  const auto weight = [](std::uint32_t word) {
    return static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFF));
  };
  const std::int32_t pr = static_cast<std::int32_t>(r << 7), pg = static_cast<std::int32_t>(g << 7),
                     pb = static_cast<std::int32_t>(b << 7);
  std::int32_t best = static_cast<std::int32_t>(kFarBase);
  for (unsigned k = 0; k < quads; ++k) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      const std::uint32_t rgWord = rgs[k].word[lane];
      const std::int32_t key = static_cast<std::int32_t>(bases[k].word[lane]) + pr * weight(rgWord) +
                               pg * weight(rgWord >> 16) + pb * weight(bs[k].word[lane]);
      best = std::min(best, key);
    }
  }
  return static_cast<std::uint8_t>(best & 0xFF);
#endif
}

}  // namespace dibload::dib
