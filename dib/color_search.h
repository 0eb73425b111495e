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
  // The index of the entry nearest to (r, g, b), each 0..255.
  std::uint8_t Find(unsigned r, unsigned g, unsigned b) {
    const std::uint32_t key = r << 16 | g << 8 | b | kValid;
    const std::uint32_t slot = (key * 2654435761u) >> (32 - kCacheBits);
    if (cacheKeys_[slot] == key) return cacheValues_[slot];
    const std::uint8_t index = Search(r, g, b);
    cacheKeys_[slot] = key;
    cacheValues_[slot] = index;
    return index;
  }

 private:
  static constexpr unsigned kCacheBits = 14;
  static constexpr std::uint32_t kValid = 1u << 24;
  static constexpr unsigned kCells = 16 * 16 * 16;  // 4 bits a channel

  std::uint8_t Search(unsigned r, unsigned g, unsigned b);
  void FillCell(unsigned cell);

  Rgb8 palette_[256];
  unsigned count_ = 0;
  // The entries that can be nearest to some colour of a cell, found the first
  // time the cell is asked for: an inverse colour map built lazily.
  platform::HeapArray<std::uint8_t> candidates_;    // kCells x 256
  platform::HeapArray<std::uint16_t> cellCounts_;   // 0: not yet filled
  platform::HeapArray<std::uint32_t> cacheKeys_;    // exact colours seen lately
  platform::HeapArray<std::uint8_t> cacheValues_;
};

}  // namespace dibload::dib
