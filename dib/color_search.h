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
    const std::uint32_t key = r << 16 | g << 8 | b | kValid;
    const std::uint32_t slot = (key * 2654435761u) >> (32 - kCacheBits);
    if (cacheKeys_[slot] == key) return cacheValues_[slot];
    const std::uint32_t cell = (r >> kShift) << (2 * kCellBits) | (g >> kShift) << kCellBits | b >> kShift;
    if (cellCounts_[cell] == 0 && !FillCell(cell)) return SearchAll(r, g, b);
    const std::uint8_t index = SearchCell(cell, r, g, b);
    cacheKeys_[slot] = key;
    cacheValues_[slot] = index;
    return index;
  }

 private:
  static constexpr unsigned kCellBits = 4;  // a cell is 16 levels a channel wide
  static constexpr unsigned kShift = 8 - kCellBits;
  static constexpr unsigned kCells = 1u << (3 * kCellBits);
  // The exact colours met lately: pictures repeat colours often.
  static constexpr unsigned kCacheBits = 16;
  static constexpr std::uint32_t kValid = 1u << 24;

  // Each cell's candidates, nearest to the cell first, with that least
  // distance: a scan stops at the first whose least distance is worse than
  // the best found.
  struct Candidate {
    std::uint32_t least;
    std::uint32_t index;
  };

  bool FillCell(std::uint32_t cell);
  std::uint8_t SearchCell(std::uint32_t cell, unsigned r, unsigned g, unsigned b) const;
  std::uint8_t SearchAll(unsigned r, unsigned g, unsigned b) const;

  Rgb8 palette_[256];
  unsigned count_ = 0;
  // The inverse colour map, built lazily: a cell's candidates are found the
  // first time it is asked for, and kept in one growing pool.
  platform::HeapArray<std::uint32_t> cellStarts_;
  platform::HeapArray<std::uint16_t> cellCounts_;  // 0: not yet filled
  platform::HeapArray<Candidate> pool_;
  std::size_t poolUsed_ = 0, poolRoom_ = 0;
  // For each channel, each of the 16 cell positions along it and each entry:
  // the entry's least and greatest squared distance to the cell along that
  // channel (low and high 16 bits), so that a cell's bounds are three sums.
  platform::HeapArray<std::uint32_t> axis_;  // [channel][position][entry]
  platform::HeapArray<std::uint32_t> cacheKeys_;
  platform::HeapArray<std::uint8_t> cacheValues_;
};

}  // namespace dibload::dib
