// Weighted k-means over an image's colours (its distinct colours, or the
// occupied cells of a histogram), made cheap where the palette is large by
// searching each colour only among the entries near its entry of the pass
// before: an entry nearer to a colour than its own lies within twice the
// colour's distance of its own. The assignment is exact all the same: each
// colour's nearest entry in squared RGB distance, ties to the lowest index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dib/cell_bounds.h"
#include "dib/color_search.h"
#include "platform/heap.h"

namespace dibload::dib {

// Pixels standing for one colour: their count and colour sums, and the mean
// colour that the passes place them at.
struct PalettePoint {
  std::int64_t w = 0, r = 0, g = 0, b = 0;
  Rgb8 mean;
};

// An image's distinct colour with its pixel count: a point of `count`
// pixels at the colour itself (its sums are the count times each channel),
// in a fifth of a PalettePoint's memory.
struct ColourCount {
  std::uint8_t c[3];  // red, green, blue
  std::uint8_t one;   // always 1: the count times these four is the colour's share of four sums
  std::uint32_t count;
};

// The points' entries in a palette that moves from pass to pass, with the
// sums of each entry's points.
class PaletteAssignment {
 public:
  struct Sums {
    std::int64_t w = 0, r = 0, g = 0, b = 0;
  };

  // Every point searched for in `palette` (1..256 entries), from the entry
  // `guess` gives it (by the points' order) when given: the nearer the
  // guess, the quicker. false without memory. The points must outlive the
  // assignment.
  bool Start(const PalettePoint* points, std::size_t pointCount, const Rgb8* palette, unsigned count,
             const std::uint8_t* guess = nullptr);
  // The same for colours with their counts (which must outlive it too).
  bool Start(const ColourCount* colours, std::size_t pointCount, const Rgb8* palette, unsigned count,
             const std::uint8_t* guess = nullptr);
  // The same entries at new colours: every point searched for again, from
  // its entry before the move (unless no entry moved).
  void Move(const Rgb8* palette);

  const Sums& SumsOf(unsigned entry) const { return sums_[entry]; }
  // The entry of the ith point (as given to Start).
  std::uint8_t EntryOf(std::size_t point) const { return entry_[position_[point]]; }
  // The ith point's squared distance to its entry.
  std::uint32_t DistanceOf(std::size_t point) const;

 private:
  bool Begin(std::size_t pointCount, const Rgb8* palette, unsigned count, const std::uint8_t* guess);
  // The ith point (as given to Start): its sums and its colour.
  Sums PointSums(std::size_t i) const {
    if (colours_ != nullptr) {
      const ColourCount& c = colours_[i];
      const std::int64_t w = c.count;
      return Sums{w, w * c.c[0], w * c.c[1], w * c.c[2]};
    }
    const PalettePoint& p = points_[i];
    return Sums{p.w, p.r, p.g, p.b};
  }
  Rgb8 PointColour(std::size_t i) const {
    return colours_ != nullptr ? Rgb8{colours_[i].c[0], colours_[i].c[1], colours_[i].c[2]} : points_[i].mean;
  }
  void TakeColours(const Rgb8* palette);
  void AssignAll();
  bool SearchCells();  // false without memory for the cells' bounds
  void SearchNear();
  void FillCandidates(std::uint32_t cell);
  unsigned EntriesNear(unsigned entry, std::uint32_t within, std::uint8_t* chosen) const;
  void TakeCandidates(const std::uint8_t* chosen, unsigned n);
  void SearchAmongCandidates(const std::uint32_t* positions, std::size_t n);
  void Reassign(std::uint32_t position, std::uint8_t entry);

  const PalettePoint* points_ = nullptr;  // the points, or
  const ColourCount* colours_ = nullptr;  // the colours
  std::size_t pointCount_ = 0;
  Rgb8 palette_[256];
  std::uint32_t entryRg_[256], entryB_[256];  // the same as the searches read them
  unsigned count_ = 0;
  Sums sums_[256];
  // Per point, in the order the searches take them (by their cells of the
  // colour cube for a search without a guess, so that the points of one cell
  // share its candidates): the colour and the entry.
  platform::HeapArray<std::uint32_t> order_;     // position -> point
  platform::HeapArray<std::uint32_t> position_;  // point -> position
  platform::HeapArray<std::uint32_t> colour_;    // r << 16 | g << 8 | b
  platform::HeapArray<std::uint8_t> entry_;
  platform::HeapArray<std::uint32_t> grouped_;  // positions by their entries
  // Which entries a cell's candidates are.
  CellBounds bounds_;
  // The entries that a search considers, as it reads them: red beside
  // green, blue, and their indices.
  std::uint32_t candRg_[256], candB_[256], candIndex_[256];
  unsigned candidates_ = 0;
};

// Palettes of at most this many entries are searched whole for every point
// at every pass (quicker than lists of near entries): a guess does nothing
// for them.
inline constexpr unsigned kPaletteSearchedWhole = 64;

// Whether the palette's kernels (the searches here, the sums of the split)
// run their AVX2 forms: where the processor has AVX2, unless turned off.
// Else the searches run four colours at a time (SSE2) or one. Tests turn
// the wide forms off to check the others (the same results either way).
bool WidePaletteKernels();
void SetWidePaletteKernels(bool on);

// Lloyd's passes (at most `passes`) over the points, each standing for its
// pixels at its mean colour; entries that lose every point stay. The
// passes start from `guess` when given (as Start takes it; see
// kPaletteSearchedWhole). false when
// there is no memory: the palette is then no palette.
bool RefinePalette(const PalettePoint* points, std::size_t pointCount, Rgb8* palette, unsigned count, int passes,
                   PaletteAssignment* assignment, const std::uint8_t* guess = nullptr);
// The same over colours with their counts: the same palette as over their
// points.
bool RefinePalette(const ColourCount* colours, std::size_t pointCount, Rgb8* palette, unsigned count, int passes,
                   PaletteAssignment* assignment, const std::uint8_t* guess = nullptr);

}  // namespace dibload::dib
