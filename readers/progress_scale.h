// The progress rule that every reader shares: its reading is the whole scale
// (0..100) when no colour reduction will follow, and the first third (0..33)
// otherwise, the rest being the reduction's.
#pragma once

#include <cstdint>

namespace dibload::readers {

// Whether a reader delivering `sourceBits` for a caller who wants
// `targetBits` reports on the whole scale: the depth is already the wanted
// one, or 24 or 1 bits are wanted, or a 1- or 4-bit image is asked for at
// more than 16 colours (it is never widened for its own sake).
constexpr bool ReadingIsWholeScale(short sourceBits, short targetBits) {
  return targetBits == sourceBits || targetBits == 24 || targetBits == 1 || (sourceBits <= 4 && targetBits != 0);
}

// The percentage after `done` of `total` units of reading (products in 64
// bits, so that any size gives 0..100 on the whole scale, 0..33 on a third).
constexpr int ReadingPercent(std::uint64_t done, std::uint64_t total, short sourceBits, short targetBits) {
  if (total == 0) return 0;
  return static_cast<int>(done * 100 / (ReadingIsWholeScale(sourceBits, targetBits) ? total : 3 * total));
}

}  // namespace dibload::readers
