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

// The about 25 points of a reading at which a reader reports: the last unit,
// and before it the first unit at which the percentage reaches each of 24
// marks spread evenly over the scale in use (4, 8, .. 96 on the whole one;
// 1, 2, 3, 5, .. 31 on the first third). Every report thus has a percentage
// of its own, rising to 100 or 33 at the last unit, whatever the total:
// 25 reports for 25 units or more on the whole scale (one a unit below
// that), 21 to 25 on a third (fewer below, where one unit can pass two
// marks).
class ProgressPoints {
 public:
  static constexpr int kReports = 25;

  constexpr ProgressPoints(std::uint64_t total, short sourceBits, short targetBits)
      : total_(total), sourceBits_(sourceBits), targetBits_(targetBits),
        full_(ReadingIsWholeScale(sourceBits, targetBits) ? 100 : 33) {}

  // The percentage to report after `done` units (1-based, in order), or -1
  // when no report is due there.
  constexpr int At(std::uint64_t done) {
    const int percent = ReadingPercent(done, total_, sourceBits_, targetBits_);
    if (done == total_) return percent;
    if (mark_ >= kReports || percent < Mark(mark_)) return -1;
    while (mark_ < kReports && Mark(mark_) <= percent) ++mark_;
    return percent;
  }

 private:
  constexpr int Mark(int k) const { return k * full_ / kReports; }

  std::uint64_t total_;
  short sourceBits_, targetBits_;
  int full_;
  int mark_ = 1;  // the next mark to reach (the last, kReports, is the last unit's)
};

}  // namespace dibload::readers
