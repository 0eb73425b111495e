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
  // False when there is no memory for the lookup tables; `count` is 1..256.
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
  // the whole cell (the reds beside greens of all its fours, then the blues
  // beside zeros, then the indices). A red beside a green (r | g << 16) and a
  // blue beside a zero are two 16-bit lanes, so that one multiply-add gives a
  // sum of two squares. A cell's last four is filled up with a far colour
  // that never wins (kFarLevel, kFarIndex).
  struct Unit {
    std::uint32_t word[4];
  };
  static constexpr std::uint32_t kFarLevel = 1000;  // its distance, shifted by 8, stays below 2^31
  static constexpr std::uint32_t kFarIndex = 255;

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
  platform::HeapArray<Unit> pool_;
  std::size_t poolUsed_ = 0, poolRoom_ = 0;
  // Which entries a cell's candidates are.
  CellBounds bounds_;
};

// In the header, so that a caller's loop of searches keeps it inline.
inline std::uint8_t NearestColor::SearchQuads(const Unit* units, unsigned quads, unsigned r, unsigned g,
                                              unsigned b) {
  const Unit* rgs = units;
  const Unit* bs = units + quads;
  const Unit* indices = units + 2 * quads;
#if defined(__SSE2__)
  // Every candidate of the cell, four at a time and without a branch: the
  // least key is the answer. Two fours a step, each into its own least, so
  // that the two chains of comparisons overlap.
  const __m128i rg = _mm_set1_epi32(static_cast<int>(r | g << 16));
  const __m128i b0 = _mm_set1_epi32(static_cast<int>(b));
  const auto load = [](const Unit& unit) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit.word)); };
  const auto keyOf = [&](unsigned quad) {
    const __m128i dRg = _mm_sub_epi16(rg, load(rgs[quad]));
    const __m128i dB = _mm_sub_epi16(b0, load(bs[quad]));
    const __m128i distance = _mm_add_epi32(_mm_madd_epi16(dRg, dRg), _mm_madd_epi16(dB, dB));
    return _mm_or_si128(_mm_slli_epi32(distance, 8), load(indices[quad]));
  };
  const auto least = [](__m128i one, __m128i other) {
    const __m128i less = _mm_cmplt_epi32(one, other);
    return _mm_or_si128(_mm_and_si128(less, one), _mm_andnot_si128(less, other));
  };
  __m128i best = _mm_set1_epi32(0x7FFFFFFF), second = best;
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
  std::uint32_t best = 0xFFFFFFFFu;
  for (unsigned k = 0; k < quads; ++k) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      const std::uint32_t rgWord = rgs[k].word[lane];
      const int dr = static_cast<int>(r) - static_cast<int>(rgWord & 0xFFFF);
      const int dg = static_cast<int>(g) - static_cast<int>(rgWord >> 16);
      const int db = static_cast<int>(b) - static_cast<int>(bs[k].word[lane]);
      best = std::min(best, static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 | indices[k].word[lane]);
    }
  }
  return static_cast<std::uint8_t>(best & 0xFF);
#endif
}

}  // namespace dibload::dib
