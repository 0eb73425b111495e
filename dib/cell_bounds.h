// Which palette entries can be the nearest (in squared RGB distance) to some
// colour of a cell of the colour cube: the rule that the nearest-colour
// lookup and the palette's refinement both use to search a few candidates
// instead of the whole palette, kept once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/heap.h"

namespace dibload::dib {

struct Rgb8;

// For each mask of up to eight lanes, the lanes that it holds, one a byte in
// order, and their number: the entries that a mask of comparisons selects
// are written without a branch for each (which a random mask mispredicts).
struct LaneLists {
  std::uint64_t lanes[256];
  std::uint8_t count[256];
};
constexpr LaneLists MakeLaneLists() {
  LaneLists lists{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned n = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane & 1) != 0) lists.lanes[mask] |= std::uint64_t{lane} << (8 * n++);
    }
    lists.count[mask] = static_cast<std::uint8_t>(n);
  }
  return lists;
}
inline constexpr LaneLists kLaneLists = MakeLaneLists();

// Appends the entries first + each lane of `mask` (first + 7 < 256) to
// chosen[*n...], writing `bytes` (4 or 8, at least the mask's lanes) there
// whatever their number: the caller leaves the room.
inline void AppendLanes(unsigned mask, unsigned first, std::size_t bytes, std::uint8_t* chosen, unsigned* n) {
  const std::uint64_t entries = kLaneLists.lanes[mask] + 0x0101010101010101ull * first;
  std::memcpy(chosen + *n, &entries, bytes);
  *n += kLaneLists.count[mask];
}

class CellBounds {
 public:
  static constexpr unsigned kMostCellBits = 5;  // at most 32 cells a channel

  // Measures `count` (1..256) entries against the cells of `cellBits` bits a
  // channel (cells 2^(8 - cellBits) levels wide). False when there is no
  // memory for the tables; they are kept for the next palette (and grown
  // when it needs more).
  bool Init(const Rgb8* palette, unsigned count, unsigned cellBits);

  // The entries that can be nearest to a colour of `cell` (red's position
  // in the high bits, blue's in the low), in the order of their indices,
  // into `chosen` (room for 256); their number (at least one). An entry
  // qualifies when its least distance to the cell is at most the smallest
  // of the entries' greatest distances to it, which bounds every colour's
  // nearest one, and when some colour of the cell is at least as near to it
  // as to the entry of that smallest greatest distance (the nearest entry
  // of a colour is never farther from it than another is).
  unsigned Candidates(std::uint32_t cell, std::uint8_t* chosen) const;

 private:
  unsigned count_ = 0, cellBits_ = 0;
  // For each channel, each cell position along it and each entry: the
  // entry's least and greatest squared distance to the cell along that
  // channel, so that a cell's bounds are three sums. Only as large as the
  // palette and the cells need: a few kilobytes for a small palette, which
  // stay in the cache and take no fresh pages.
  platform::HeapArray<std::uint32_t> least_, greatest_;  // [channel][position][entry]
  std::size_t room_ = 0;  // elements of each table
  int levels_[3][256] = {};  // each entry's red, green and blue
};

}  // namespace dibload::dib
