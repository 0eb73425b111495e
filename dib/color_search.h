// Nearest-colour lookup in a palette of up to 256 entries, exact in squared
// RGB distance (ties go to the lowest index), without a search of the whole
// palette per pixel.
#pragma once

#include <cstdint>

#include "platform/heap.h"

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
    const std::uint32_t cell = (r >> kShift) << (2 * kCellBits) | (g >> kShift) << kCellBits | b >> kShift;
    if (cellGroups_[cell] == 0 && !FillCell(cell)) return SearchAll(r, g, b);
    lastKey_ = key;
    lastIndex_ = SearchCell(cell, r, g, b);
    return lastIndex_;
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
  std::uint8_t SearchCell(std::uint32_t cell, unsigned r, unsigned g, unsigned b) const;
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

}  // namespace dibload::dib
