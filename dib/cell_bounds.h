// Which palette entries can be the nearest (in squared RGB distance) to some
// colour of a cell of the colour cube: the rule that the nearest-colour
// lookup and the palette's refinement both use to search a few candidates
// instead of the whole palette, kept once.
#pragma once

#include <cstdint>

#include "platform/heap.h"

namespace dibload::dib {

struct Rgb8;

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
  // into `chosen`; their number (at least one). An entry qualifies when its
  // least distance to the cell is at most the smallest of the entries'
  // greatest distances to it, which bounds every colour's nearest one, and
  // when some colour of the cell is at least as near to it as to the entry
  // of that smallest greatest distance (the nearest entry of a colour is
  // never farther from it than another is).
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
