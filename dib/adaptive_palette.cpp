#include "dib/adaptive_palette.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define DIBLOAD_PALETTE_WIDE 1
#endif

#include "dib/palette_refine.h"
#include "platform/heap.h"

namespace dibload::dib {

namespace {

constexpr int kSide = 33;  // 32 levels a channel, and a zero plane for the sums
constexpr std::size_t kCells = std::size_t{kSide} * kSide * kSide;

constexpr std::size_t At(int r, int g, int b) { return (std::size_t(r) * kSide + std::size_t(g)) * kSide + std::size_t(b); }

// Each cell's pixel count and sums of red, green and blue in T, and its sum
// of the pixels' squared levels. T is 32 bits where no sum of an image can
// pass them (at most 255 times its pixels), which makes the tables that each
// reduction fills and sums (and brings into memory) 40 % smaller; else 64.
// Either way every sum is read as 64 bits, so that the arithmetic and the
// palette are the same.
template <class T>
struct Moments {
  platform::HeapArray<T> weight, red, green, blue;
  platform::HeapArray<double> squares;
  bool Allocate() {
    return weight.Reset(kCells, true) && red.Reset(kCells, true) && green.Reset(kCells, true) &&
           blue.Reset(kCells, true) && squares.Reset(kCells, true);
  }
};

// A box of the cube: r0, g0, b0 exclusive, r1, g1, b1 inclusive.
struct Box {
  int r0 = 0, r1 = 0, g0 = 0, g1 = 0, b0 = 0, b1 = 0;
};

enum Axis { kRed, kGreen, kBlue };

// A moment as it is summed: a count or channel sum as 64 bits, a sum of
// squares as it is.
inline std::int64_t Wide(std::uint32_t v) { return v; }
inline std::int64_t Wide(std::int64_t v) { return v; }
inline double Wide(double v) { return v; }

template <class T>
auto Volume(const Box& c, const T* m) {
  const auto at = [m](int r, int g, int b) { return Wide(m[At(r, g, b)]); };
  return at(c.r1, c.g1, c.b1) - at(c.r1, c.g1, c.b0) - at(c.r1, c.g0, c.b1) + at(c.r1, c.g0, c.b0) -
         at(c.r0, c.g1, c.b1) + at(c.r0, c.g1, c.b0) + at(c.r0, c.g0, c.b1) - at(c.r0, c.g0, c.b0);
}

// The part of Volume that does not depend on the cut position along `axis`.
template <class T>
std::int64_t Bottom(const Box& c, Axis axis, const T* p) {
  const auto m = [p](std::size_t at) { return Wide(p[at]); };
  switch (axis) {
    case kRed:
      return -m(At(c.r0, c.g1, c.b1)) + m(At(c.r0, c.g1, c.b0)) + m(At(c.r0, c.g0, c.b1)) - m(At(c.r0, c.g0, c.b0));
    case kGreen:
      return -m(At(c.r1, c.g0, c.b1)) + m(At(c.r1, c.g0, c.b0)) + m(At(c.r0, c.g0, c.b1)) - m(At(c.r0, c.g0, c.b0));
    default:
      return -m(At(c.r1, c.g1, c.b0)) + m(At(c.r1, c.g0, c.b0)) + m(At(c.r0, c.g1, c.b0)) - m(At(c.r0, c.g0, c.b0));
  }
}

// The rest of Volume for a cut at `position`.
template <class T>
std::int64_t Top(const Box& c, Axis axis, int position, const T* p) {
  const auto m = [p](std::size_t at) { return Wide(p[at]); };
  switch (axis) {
    case kRed:
      return m(At(position, c.g1, c.b1)) - m(At(position, c.g1, c.b0)) - m(At(position, c.g0, c.b1)) +
             m(At(position, c.g0, c.b0));
    case kGreen:
      return m(At(c.r1, position, c.b1)) - m(At(c.r1, position, c.b0)) - m(At(c.r0, position, c.b1)) +
             m(At(c.r0, position, c.b0));
    default:
      return m(At(c.r1, c.g1, position)) - m(At(c.r1, c.g0, position)) - m(At(c.r0, c.g1, position)) +
             m(At(c.r0, c.g0, position));
  }
}

template <class T>
double Variance(const Box& c, const Moments<T>& m) {
  const double r = static_cast<double>(Volume(c, m.red.get()));
  const double g = static_cast<double>(Volume(c, m.green.get()));
  const double b = static_cast<double>(Volume(c, m.blue.get()));
  const double w = static_cast<double>(Volume(c, m.weight.get()));
  return Volume(c, m.squares.get()) - (r * r + g * g + b * b) / w;
}

struct Sums {
  std::int64_t r = 0, g = 0, b = 0, w = 0;
};

// The best cut of `c` along `axis` for the largest reduction of variance:
// its score (0 when no cut splits the weight), and the position in *cut.
template <class T>
double Maximize(const Box& c, Axis axis, int first, int last, int* cut, const Sums& whole, const Moments<T>& m) {
  const Sums base{Bottom(c, axis, m.red.get()), Bottom(c, axis, m.green.get()), Bottom(c, axis, m.blue.get()),
                  Bottom(c, axis, m.weight.get())};
  double best = 0;
  *cut = -1;
  for (int i = first; i < last; ++i) {
    Sums half{base.r + Top(c, axis, i, m.red.get()), base.g + Top(c, axis, i, m.green.get()),
              base.b + Top(c, axis, i, m.blue.get()), base.w + Top(c, axis, i, m.weight.get())};
    if (half.w == 0) continue;
    double score = (double(half.r) * double(half.r) + double(half.g) * double(half.g) + double(half.b) * double(half.b)) /
                   double(half.w);
    half = {whole.r - half.r, whole.g - half.g, whole.b - half.b, whole.w - half.w};
    if (half.w == 0) continue;
    score += (double(half.r) * double(half.r) + double(half.g) * double(half.g) + double(half.b) * double(half.b)) /
             double(half.w);
    if (score > best) {
      best = score;
      *cut = i;
    }
  }
  return best;
}

template <class T>
bool Cut(Box* a, Box* b, const Moments<T>& m) {
  const Sums whole{Volume(*a, m.red.get()), Volume(*a, m.green.get()), Volume(*a, m.blue.get()),
                   Volume(*a, m.weight.get())};
  int cutR = -1, cutG = -1, cutB = -1;
  const double maxR = Maximize(*a, kRed, a->r0 + 1, a->r1, &cutR, whole, m);
  const double maxG = Maximize(*a, kGreen, a->g0 + 1, a->g1, &cutG, whole, m);
  const double maxB = Maximize(*a, kBlue, a->b0 + 1, a->b1, &cutB, whole, m);
  Axis axis = kBlue;
  if (maxR >= maxG && maxR >= maxB) {
    axis = kRed;
    if (cutR < 0) return false;
  } else if (maxG >= maxR && maxG >= maxB) {
    axis = kGreen;
  }
  *b = *a;
  switch (axis) {
    case kRed: b->r0 = a->r1 = cutR; break;
    case kGreen: b->g0 = a->g1 = cutG; break;
    case kBlue: b->b0 = a->b1 = cutB; break;
  }
  return true;
}

int CellsIn(const Box& c) { return (c.r1 - c.r0) * (c.g1 - c.g0) * (c.b1 - c.b0); }

// Pixels standing for one colour: an exact colour of the image, or an
// occupied histogram cell.
using Point = PalettePoint;

std::uint8_t Mean(std::int64_t sum, std::int64_t w) { return static_cast<std::uint8_t>((2 * sum + w) / (2 * w)); }

Rgb8 MeanOf(const Point& p) { return Rgb8{Mean(p.r, p.w), Mean(p.g, p.w), Mean(p.b, p.w)}; }

Point PointOf(std::int64_t w, std::int64_t r, std::int64_t g, std::int64_t b) {
  Point p{w, r, g, b, {}};
  p.mean = MeanOf(p);
  return p;
}

// Weighted k-means passes over the points.
constexpr int kPasses = 4;

// Appends, up to maxColors entries, the points whose pixels are farthest
// from their nearest entry (weighted by their pixel count), as `assignment`
// holds them for the palette; the new count, or nothing when there is no
// memory to rank them.
std::optional<unsigned> AddWorstServed(const Point* points, std::size_t pointCount,
                                       const PaletteAssignment& assignment, Rgb8* palette, unsigned count,
                                       unsigned maxColors) {
  platform::HeapArray<std::pair<std::int64_t, std::size_t>> cost(pointCount);
  if (!cost) return std::nullopt;
  for (std::size_t i = 0; i < pointCount; ++i) cost[i] = {points[i].w * assignment.DistanceOf(i), i};
  const std::size_t spare = std::min<std::size_t>(maxColors - count, pointCount);
  std::partial_sort(cost.get(), cost.get() + spare, cost.get() + pointCount, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t k = 0; k < spare && cost[k].first > 0; ++k) palette[count++] = points[cost[k].second].mean;
  return count;
}

// One distinct colour of the image and its pixel count.
using Colour = ColourCount;

}  // namespace

// Fills a ColourSet with an image's colours and their pixel counts.
struct ColourSetBuilder {
  // The number of distinct colours, 0 when there are more than `limit`;
  // nothing without memory. Leaves the colours in `out`, in the order they
  // first appear, with their counts.
  static std::optional<std::size_t> Fill(const PixelRows& image, std::size_t limit, ColourSet* set,
                                         platform::HeapArray<Colour>* out) {
    // At most half full: room for twice the colours that the image can have.
    // Most images that come here have far fewer colours than pixels (a
    // drawing, a small picture), so the set starts with room for a few and
    // moves to the whole table only when they pass half of it: the table of
    // a few colours stays in the cache, and a table that would be mostly
    // empty is never written (nor its pages brought in).
    const std::size_t most = std::min<std::size_t>(limit, std::size_t{image.width} * image.height);
    std::size_t whole = 1024;
    while (whole < 2 * most) whole *= 2;
    const std::size_t slots = std::min<std::size_t>(whole, kFirstSlots);
    set->holdsEntries_ = false;  // pixel counts first
    if (!set->Make(slots) || !out->Reset(std::max<std::size_t>(most, 1))) return std::nullopt;
    Colour* colours = out->get();
    std::size_t distinct = 0;
    // The table's parts in locals, which the counts' stores cannot change
    // (so that they stay in registers); a new colour is added out of line.
    ColourSet::Slot* table = set->slots_.get();
    std::size_t mask = slots - 1;
    unsigned shift = set->shift_;
    // The slot of a colour, added when it is new; null when the set is
    // past its limit or out of memory (`failed` says which).
    std::size_t failed = 0;
    const auto slotOf = [&](std::uint32_t key) -> ColourSet::Slot* {
      std::size_t slot = ColourSet::SlotFor(key, shift);
      while (table[slot].key != 0 && table[slot].key != key) slot = (slot + 1) & mask;
      if (table[slot].key == 0) {
        const std::size_t added = Add(set, key, colours, &distinct, limit, whole);
        if (added >= kOverLimit) {
          failed = added;
          return nullptr;
        }
        slot = added;
        table = set->slots_.get();
        mask = set->slotCount_ - 1;
        shift = set->shift_;
      }
      return table + slot;
    };
    // Each row finds its colours' slots one of two ways, chosen by the row
    // above's runs (both give the same counts). Where runs are long (a
    // drawing, a screen) a run finds its slot once. Where they are short
    // (a gradient, a small photograph: two pixels on average) the branch on
    // whether a pixel starts a run is mispredicted at random, and each miss
    // waits again for the next run's slot: there each pixel finds its slot
    // without that branch, twice as fast. A table past the first (which is
    // not in the cache) is always walked that way.
    std::size_t runsAbove = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      const std::uint8_t* p = image.Row(y);
      const std::uint8_t* const end = p + 3 * std::size_t{image.width};
      std::size_t runs = 0;
      if (mask < kFirstSlots && kShortRun * runsAbove <= image.width) {
        std::uint32_t last = 0;
        ColourSet::Slot* at = table;
        for (; p != end; p += 3) {
          const std::uint32_t key = ColourAt(p, p + 3 != end) | ColourSet::kPresent;
          if (key != last) {
            last = key;
            ++runs;
            at = slotOf(key);
            if (at == nullptr) break;
          }
          ++at->value;
        }
      } else {
        std::uint32_t last = 0;
        for (; p != end; p += 3) {
          const std::uint32_t key = ColourAt(p, p + 3 != end) | ColourSet::kPresent;
          runs += key != last;
          last = key;
          ColourSet::Slot* at = slotOf(key);
          if (at == nullptr) break;
          ++at->value;
        }
      }
      runsAbove = runs;
      if (failed != 0) return failed == kOverLimit ? std::optional<std::size_t>{0} : std::nullopt;
    }
    for (std::size_t i = 0; i < distinct; ++i) colours[i].count = table[colours[i].count].value;
    return distinct;
  }
  // What Add returns for a colour past the limit (the set is cleared), and
  // without memory to grow.
  static constexpr std::size_t kOverLimit = ~std::size_t{0} - 1, kNoMemory = ~std::size_t{0};
  // A colour new to the set (the table has a free slot for it), in a table
  // of up to `whole` slots: its slot, or kOverLimit or kNoMemory.
  [[gnu::noinline]] static std::size_t Add(ColourSet* set, std::uint32_t key, Colour* colours, std::size_t* distinct,
                                           std::size_t limit, std::size_t whole) {
    if (*distinct == limit) {
      set->Clear();
      return kOverLimit;
    }
    if (2 * (*distinct + 1) > set->slotCount_ && set->slotCount_ < whole && !Grow(set, whole, colours, *distinct)) {
      set->Clear();
      return kNoMemory;
    }
    const std::size_t slot = set->FreeSlotFor(key);
    set->slots_[slot].key = key;
    // The colour, and for now its slot where its count will be.
    colours[(*distinct)++] = Colour{{static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                                     static_cast<std::uint8_t>(key)},
                                    1, static_cast<std::uint32_t>(slot)};
    return slot;
  }
  // The first table of Fill: room for 2,048 colours in 32 KB.
  static constexpr std::size_t kFirstSlots = 4096;
  // Runs shorter than this on average (in the row above) make Fill look
  // every pixel up.
  static constexpr std::size_t kShortRun = 4;
  // The set's colours so far (`colours`, each holding its slot) moved to a
  // table of `slots` slots, their slots updated; false without memory.
  static bool Grow(ColourSet* set, std::size_t slots, Colour* colours, std::size_t distinct) {
    ColourSet larger;
    if (!larger.Make(slots)) return false;
    for (std::size_t i = 0; i < distinct; ++i) {
      const std::uint32_t key = ColourSet::KeyOf(colours[i].c[0], colours[i].c[1], colours[i].c[2]);
      const std::size_t slot = larger.FreeSlotFor(key);
      larger.slots_[slot] = ColourSet::Slot{key, set->slots_[colours[i].count].value};
      colours[i].count = static_cast<std::uint32_t>(slot);
    }
    set->slots_.swap(larger.slots_);
    set->slotCount_ = slots;
    set->shift_ = larger.shift_;
    return true;
  }
  // The colours of a palette without repeats, each with its index: the
  // set of an image whose palette is its own colours. Left empty without
  // memory (the mapping searches then).
  static void FromPalette(const Rgb8* palette, unsigned count, ColourSet* set) {
    set->Clear();
    constexpr std::size_t kSlots = 1024;  // at least four times the most entries
    if (!set->Make(kSlots)) {
      set->Clear();
      return;
    }
    for (unsigned i = 0; i < count; ++i) {
      const std::uint32_t key = ColourSet::KeyOf(palette[i].r, palette[i].g, palette[i].b);
      set->slots_[set->FreeSlotFor(key)] = ColourSet::Slot{key, i};
    }
    set->holdsEntries_ = true;
  }
  // Each colour's entry (as the assignment holds them) as its value.
  static void TakeEntries(const Colour* colours, std::size_t n, const PaletteAssignment& assignment,
                          ColourSet* set) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* c = colours[i].c;
      set->slots_[set->Find(c[0], c[1], c[2])].value = assignment.EntryOf(i);
    }
    set->holdsEntries_ = true;
  }
};

unsigned ExactColors(const PixelRows& image, unsigned maxColors, Rgb8* palette, ColourSet* colours) {
  // An open-addressed set of at most maxColors + 1 colours, 4 times as large.
  constexpr unsigned kSlots = 2048;
  std::uint32_t slots[kSlots] = {};
  unsigned count = 0;
  // False for a colour past maxColors.
  const auto add = [&](std::uint32_t key) {
    std::uint32_t slot = (key * 2654435761u) >> 21;
    while (slots[slot] != 0 && slots[slot] != key) slot = (slot + 1) & (kSlots - 1);
    if (slots[slot] == key) return true;
    if (count == maxColors) return false;
    slots[slot] = key;
    palette[count++] = Rgb8{static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                            static_cast<std::uint8_t>(key)};
    return true;
  };
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* p = image.Row(y);
    if (image.width == 0) continue;
    const std::uint8_t* const lastPixel = p + 3 * (std::size_t{image.width} - 1);
    std::uint32_t last = 0;  // runs of one colour are common: skip the set for them
    // Every pixel but the row's last read as a word.
    for (; p != lastPixel; p += 3) {
      const std::uint32_t key = ColourAt(p, true) | 1u << 24;
      if (key == last) continue;
      last = key;
      if (!add(key)) return 0;
    }
    const std::uint32_t key = ColourAt(p, false) | 1u << 24;
    if (key != last && !add(key)) return 0;
  }
  if (colours != nullptr) ColourSetBuilder::FromPalette(palette, count, colours);
  return count;
}

namespace {

// The image's distinct colours with their counts when there are at most
// kDistinctLimit of them, 0 when there are more; nothing without memory.
// Photographs pass the limit early in their rows. The set keeps them.
constexpr std::size_t kDistinctLimit = 1 << 15;
// A palette of at most kFewEntries entries refined on the histogram's cells
// has done most of its moving there: kFinishingPasses over the image's own
// colours finish it (a larger one gets kPasses).
constexpr unsigned kFewEntries = 16;
constexpr int kFinishingPasses = 3;
std::optional<std::size_t> DistinctColours(const PixelRows& image, ColourSet* set, platform::HeapArray<Colour>* out) {
  return ColourSetBuilder::Fill(image, kDistinctLimit, set, out);
}

// A run of colours[begin, end): one box of the split, with its sums.
struct Span {
  std::size_t begin = 0, end = 0;
  std::int64_t w = 0, sum[3] = {}, squares = 0;
  int low[3] = {255, 255, 255}, high[3] = {0, 0, 0};  // each channel's levels lie within
  double Variance() const {
    const double r = double(sum[0]), g = double(sum[1]), b = double(sum[2]);
    return double(squares) - (r * r + g * g + b * b) / double(w);
  }
};

Span SpanOf(const Colour* colours, std::size_t begin, std::size_t end) {
  Span s{begin, end};
  for (std::size_t i = begin; i < end; ++i) {
    const std::int64_t w = colours[i].count;
    const int r = colours[i].c[0], g = colours[i].c[1], b = colours[i].c[2];
    s.w += w;
    s.sum[0] += w * r;
    s.sum[1] += w * g;
    s.sum[2] += w * b;
    s.squares += w * (r * r + g * g + b * b);
    for (int k = 0; k < 3; ++k) {
      s.low[k] = std::min<int>(s.low[k], colours[i].c[k]);
      s.high[k] = std::max<int>(s.high[k], colours[i].c[k]);
    }
  }
  return s;
}

double Score(const std::int64_t* sum, std::int64_t w) {
  const double r = double(sum[0]), g = double(sum[1]), b = double(sum[2]);
  return (r * r + g * g + b * b) / double(w);
}

// Each channel's levels with the sums of their colours: red, green and blue
// times the count, and the count.
using LevelSums = std::int64_t[256][4];

void AddLevels(const Colour* colours, std::size_t begin, std::size_t end, LevelSums* sums) {
  for (std::size_t i = begin; i < end; ++i) {
    const Colour& c = colours[i];
    const std::int64_t weight = c.count;
    const std::int64_t r = weight * c.c[0], g = weight * c.c[1], b = weight * c.c[2];
    for (int a = 0; a < 3; ++a) {
      std::int64_t* at = sums[a][c.c[a]];
      at[0] += r;
      at[1] += g;
      at[2] += b;
      at[3] += weight;
    }
  }
}

#if defined(DIBLOAD_PALETTE_WIDE)
// The same with AVX2: a colour's four sums in one register, added to each
// channel's level at once.
__attribute__((target("avx2"))) void AddLevelsWide(const Colour* colours, std::size_t begin, std::size_t end,
                                                   LevelSums* sums) {
  for (std::size_t i = begin; i < end; ++i) {
    const Colour& c = colours[i];
    std::uint32_t channels;  // red, green, blue and the one
    std::memcpy(&channels, c.c, sizeof channels);
    const __m256i product = _mm256_mul_epu32(_mm256_set1_epi64x(c.count),
                                             _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(static_cast<int>(channels))));
    for (int a = 0; a < 3; ++a) {
      auto* at = reinterpret_cast<__m256i*>(sums[a][c.c[a]]);
      _mm256_storeu_si256(at, _mm256_add_epi64(_mm256_loadu_si256(at), product));
    }
  }
}
#endif

// The boxes of a split that can still be cut, by their variance: the
// largest first, and of equals the lowest index, as a scan of every box
// would choose (without one per cut).
class LargestFirst {
 public:
  // A box of no variance is never cut: it is left out.
  void Push(unsigned box, double variance) {
    if (variance <= 0) return;
    heap_[size_++] = Item{variance, box};
    std::push_heap(heap_, heap_ + size_, Before);
  }
  bool Empty() const { return size_ == 0; }
  unsigned Pop() {
    std::pop_heap(heap_, heap_ + size_, Before);
    return heap_[--size_].box;
  }

 private:
  struct Item {
    double variance;
    unsigned box;
  };
  static bool Before(const Item& a, const Item& b) {
    return a.variance < b.variance || (a.variance == b.variance && a.box > b.box);
  }
  Item heap_[256];  // each box at most once, and at most 256 boxes
  unsigned size_ = 0;
};

// The same variance-minimising split as on the histogram, on the image's own
// colours: a box may be cut between any two levels of a channel, so that
// close colours (the anti-aliased greys of drawn text) can part. Returns
// the count (0 without memory); leaves each colour's box in `boxOf` when
// given (the colours are reordered).
unsigned SplitColours(Colour* colours, std::size_t n, unsigned maxColors, Rgb8* palette, std::uint8_t* boxOf) {
  platform::HeapArray<Colour> spare(n);  // room for a box's colours as they are parted
  if (!spare) return 0;
  Colour* room = spare.get();
  Span spans[256];
  spans[0] = SpanOf(colours, 0, n);
  LargestFirst order;
  order.Push(0, n > 1 ? spans[0].Variance() : 0);
  unsigned count = 1;
  while (count < maxColors && !order.Empty()) {
    const unsigned next = order.Pop();
    Span s = spans[next];
    // The best cut along each channel: below it every colour of level at
    // most `level`.
    double best = -1;
    int axis = 0, level = 0;
    std::int64_t bestW = 0, bestSum[3] = {};  // of the colours below the best cut
    // Each channel's levels with their weights and sums, in one pass.
    LevelSums sums[3];
    for (int a = 0; a < 3; ++a) std::fill(&sums[a][s.low[a]][0], &sums[a][s.high[a]][0] + 4, 0);
#if defined(DIBLOAD_PALETTE_WIDE)
    if (WidePaletteKernels()) {
      AddLevelsWide(colours, s.begin, s.end, sums);
    } else {
      AddLevels(colours, s.begin, s.end, sums);
    }
#else
    AddLevels(colours, s.begin, s.end, sums);
#endif
    // A span's range may be wider than the levels its colours use (see
    // below): narrow it to them here, for the search and for its sides.
    for (int a = 0; a < 3; ++a) {
      while (sums[a][s.low[a]][3] == 0) ++s.low[a];
      while (sums[a][s.high[a]][3] == 0) --s.high[a];
    }
    for (int a = 0; a < 3; ++a) {
      const int from = s.low[a], to = s.high[a];
      std::int64_t below = 0, low[3] = {};
      for (int v = from; v < to; ++v) {
        if (sums[a][v][3] == 0) continue;
        below += sums[a][v][3];
        for (int k = 0; k < 3; ++k) low[k] += sums[a][v][k];
        if (below == s.w) break;
        const std::int64_t high[3] = {s.sum[0] - low[0], s.sum[1] - low[1], s.sum[2] - low[2]};
        const double score = Score(low, below) + Score(high, s.w - below);
        if (score > best) {
          best = score;
          axis = a;
          level = v;
          bestW = below;
          std::copy(low, low + 3, bestSum);
        }
      }
    }
    if (best < 0) continue;  // one colour: nothing to cut
    // The colours at most `level` first: each colour is written to both
    // ends of the room and kept by one (a branch here would be mispredicted
    // half the time); either write lands on a free place. The lower side's
    // sum of squares is gathered on the way.
    std::size_t below = 0, above = 0;
    std::int64_t lowSquares = 0;
    for (std::size_t i = s.begin; i < s.end; ++i) {
      const Colour c = colours[i];
      const std::size_t low = c.c[axis] <= level ? 1 : 0;
      room[s.begin + below] = c;
      room[s.end - 1 - above] = c;
      below += low;
      above += 1 - low;
      lowSquares += static_cast<std::int64_t>(low * c.count) * (c.c[0] * c.c[0] + c.c[1] * c.c[1] + c.c[2] * c.c[2]);
    }
    std::copy(room + s.begin, room + s.end, colours + s.begin);
    const std::size_t cut = s.begin + below;
    // The two sides' sums come from the levels' sums, without a pass over
    // their colours; their ranges are the box's, parted at the cut (which
    // may leave them wider than their colours until they are split).
    Span& lower = spans[next];
    Span& upper = spans[count];
    lower = s;
    upper = s;
    lower.end = upper.begin = cut;
    lower.w = bestW;
    upper.w = s.w - bestW;
    for (int k = 0; k < 3; ++k) {
      lower.sum[k] = bestSum[k];
      upper.sum[k] = s.sum[k] - bestSum[k];
    }
    lower.squares = lowSquares;
    upper.squares = s.squares - lowSquares;
    lower.high[axis] = level;
    upper.low[axis] = level + 1;
    order.Push(next, cut - s.begin > 1 ? spans[next].Variance() : 0);
    order.Push(count, s.end - cut > 1 ? spans[count].Variance() : 0);
    ++count;
  }
  for (unsigned k = 0; k < count; ++k) {
    palette[k] = Rgb8{Mean(spans[k].sum[0], spans[k].w), Mean(spans[k].sum[1], spans[k].w),
                      Mean(spans[k].sum[2], spans[k].w)};
    if (boxOf != nullptr) std::fill(boxOf + spans[k].begin, boxOf + spans[k].end, static_cast<std::uint8_t>(k));
  }
  return count;
}

// Wu's split of a 32-level histogram a channel, refined over its cells.
// With `entryOfCell` (kCells entries), leaves there each occupied cell's
// entry in the last pass (a start for passes over the image's own colours)
// when the palette has more than kPaletteSearchedWhole entries.
template <class T>
unsigned HistogramPaletteWith(const PixelRows& image, unsigned maxColors, Rgb8* palette, bool refined,
                              std::uint8_t* entryOfCell) {
  Moments<T> m;
  if (!m.Allocate()) return 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* p = image.Row(y);
    for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
      const int b = p[0], g = p[1], r = p[2];
      const std::size_t at = At((r >> 3) + 1, (g >> 3) + 1, (b >> 3) + 1);
      m.weight[at] += 1;
      m.red[at] += r;
      m.green[at] += g;
      m.blue[at] += b;
      m.squares[at] += double(r * r + g * g + b * b);
    }
  }

  // The occupied cells, for the refinement, before the moments are summed.
  // (And, for a palette whose passes take a start, each one's place.)
  const bool started = refined && maxColors > kPaletteSearchedWhole;
  platform::HeapArray<Point> cells(kCells);
  platform::HeapArray<std::uint32_t> cellAt;
  if (!cells || (started && !cellAt.Reset(kCells))) return 0;
  std::size_t cellCount = 0;
  for (std::size_t i = 0; i < kCells; ++i) {
    if (m.weight[i] == 0) continue;
    if (started) cellAt[cellCount] = static_cast<std::uint32_t>(i);
    cells[cellCount++] = PointOf(m.weight[i], m.red[i], m.green[i], m.blue[i]);
  }

  // Cumulative moments: each cell holds the sums over the box from the origin.
  for (int r = 1; r < kSide; ++r) {
    T areaW[kSide] = {}, areaR[kSide] = {}, areaG[kSide] = {}, areaB[kSide] = {};
    double area2[kSide] = {};
    for (int g = 1; g < kSide; ++g) {
      T lineW = 0, lineR = 0, lineG = 0, lineB = 0;
      double line2 = 0;
      for (int b = 1; b < kSide; ++b) {
        const std::size_t at = At(r, g, b), below = At(r - 1, g, b);
        lineW += m.weight[at];
        lineR += m.red[at];
        lineG += m.green[at];
        lineB += m.blue[at];
        line2 += m.squares[at];
        areaW[b] += lineW;
        areaR[b] += lineR;
        areaG[b] += lineG;
        areaB[b] += lineB;
        area2[b] += line2;
        m.weight[at] = m.weight[below] + areaW[b];
        m.red[at] = m.red[below] + areaR[b];
        m.green[at] = m.green[below] + areaG[b];
        m.blue[at] = m.blue[below] + areaB[b];
        m.squares[at] = m.squares[below] + area2[b];
      }
    }
  }

  // Split the box of largest variance until there are maxColors boxes or
  // none can be split.
  Box boxes[256];
  boxes[0] = Box{0, kSide - 1, 0, kSide - 1, 0, kSide - 1};
  unsigned count = 1;
  unsigned next = 0;
  LargestFirst order;
  while (count < maxColors) {
    if (Cut(&boxes[next], &boxes[count], m)) {
      order.Push(next, CellsIn(boxes[next]) > 1 ? Variance(boxes[next], m) : 0);
      order.Push(count, CellsIn(boxes[count]) > 1 ? Variance(boxes[count], m) : 0);
      ++count;
    }
    if (order.Empty()) break;
    next = order.Pop();
  }

  unsigned entries = 0;
  std::uint8_t entryOfBox[256];
  for (unsigned k = 0; k < count; ++k) {
    const std::int64_t w = Volume(boxes[k], m.weight.get());
    entryOfBox[k] = static_cast<std::uint8_t>(entries);
    if (w <= 0) continue;
    const auto channel = [&](const T* moment) { return Mean(Volume(boxes[k], moment), w); };
    palette[entries++] = Rgb8{channel(m.red.get()), channel(m.green.get()), channel(m.blue.get())};
  }
  if (entries == 0 || !refined) return entries;
  // The passes start from the boxes: each cell at its box's entry.
  platform::HeapArray<std::uint8_t> boxEntry, start;
  if (started) {
    if (!boxEntry.Reset(kCells) || !start.Reset(cellCount)) return 0;
    for (unsigned k = 0; k < count; ++k) {
      const Box& c = boxes[k];
      for (int r = c.r0 + 1; r <= c.r1; ++r) {
        for (int g = c.g0 + 1; g <= c.g1; ++g) {
          std::fill(&boxEntry[At(r, g, c.b0 + 1)], &boxEntry[At(r, g, c.b1)] + 1, entryOfBox[k]);
        }
      }
    }
    for (std::size_t k = 0; k < cellCount; ++k) start[k] = boxEntry[cellAt[k]];
  }
  PaletteAssignment assignment;
  if (!RefinePalette(cells.get(), cellCount, palette, entries, kPasses, &assignment, start.get())) return 0;
  // Boxes cannot split below one histogram cell, so an image of few,
  // close colours can leave entries unused: give them to the colours that
  // are worst served, and refine again.
  if (entries < maxColors && cellCount > entries) {
    assignment.Move(palette);
    const std::optional<unsigned> more = AddWorstServed(cells.get(), cellCount, assignment, palette, entries, maxColors);
    if (!more) return 0;
    if (started) {
      for (std::size_t k = 0; k < cellCount; ++k) start[k] = assignment.EntryOf(k);
    }
    if (!RefinePalette(cells.get(), cellCount, palette, *more, kPasses, &assignment, start.get())) return 0;
    entries = *more;
  }
  if (started && entryOfCell != nullptr) {
    for (std::size_t k = 0; k < cellCount; ++k) entryOfCell[cellAt[k]] = assignment.EntryOf(k);
  }
  return entries;
}

unsigned HistogramPalette(const PixelRows& image, unsigned maxColors, Rgb8* palette, bool refined,
                          std::uint8_t* entryOfCell = nullptr) {
  constexpr std::uint64_t kMostNarrowPixels = 0xFFFFFFFFu / 255;
  return std::uint64_t{image.width} * image.height <= kMostNarrowPixels
             ? HistogramPaletteWith<std::uint32_t>(image, maxColors, palette, refined, entryOfCell)
             : HistogramPaletteWith<std::int64_t>(image, maxColors, palette, refined, entryOfCell);
}

}  // namespace

unsigned AdaptivePalette(const PixelRows& image, unsigned maxColors, Rgb8* palette, bool refined,
                         ColourSet* set) {
  maxColors = std::clamp(maxColors, 1u, 256u);
  // Images of few colours (drawings, screens, renderings, small pictures)
  // are split and refined on their exact colours, which histogram cells
  // would blur.
  platform::HeapArray<Colour> colours;
  ColourSet own;
  const std::optional<std::size_t> distinct = DistinctColours(image, set != nullptr ? set : &own, &colours);
  if (!distinct) return 0;
  if (*distinct == 0) return HistogramPalette(image, maxColors, palette, refined);
  // Past half the limit of distinct colours (a photograph: most pixels are
  // colours of their own there, noise that the histogram's cells average
  // out) the split of the exact colours is no better a start than the
  // histogram's palette and costs more: the palette starts from the
  // histogram, refined on its cells, and its last passes run on the image's
  // own colours, each starting at its cell's entry. (Below that many
  // colours the histogram's fixed cost would be most of the time.)
  const bool fromHistogram = refined && *distinct > kDistinctLimit / 2;
  const bool started = refined && maxColors > kPaletteSearchedWhole;  // passes that take a start
  platform::HeapArray<std::uint8_t> start;  // each colour's first entry: its box's or its cell's
  platform::HeapArray<std::uint8_t> entryOfCell;
  unsigned entries = 0;
  if (fromHistogram) {
    if (started && !entryOfCell.Reset(kCells)) return 0;
    entries = HistogramPalette(image, maxColors, palette, refined, entryOfCell.get());
  } else {
    if (started && !start.Reset(*distinct)) return 0;
    entries = SplitColours(colours.get(), *distinct, maxColors, palette, start.get());
  }
  if (entries == 0 || !refined) return entries;
  if (fromHistogram && started) {
    if (!start.Reset(*distinct)) return 0;
    for (std::size_t i = 0; i < *distinct; ++i) {
      const std::uint8_t* c = colours[i].c;
      start[i] = entryOfCell[At((c[0] >> 3) + 1, (c[1] >> 3) + 1, (c[2] >> 3) + 1)];
    }
  }
  // The passes run on the colours themselves (each a point of its count of
  // pixels at its own colour), without a copy of them as points.
  PaletteAssignment assignment;
  const int passes = fromHistogram && maxColors <= kFewEntries ? kFinishingPasses : kPasses;
  if (!RefinePalette(colours.get(), *distinct, palette, entries, passes, &assignment, start.get())) return 0;
  // The refinement's assignment brought to its final palette (its last
  // pass moved the entries after the points were assigned): each colour's
  // entry, which the mapping then looks up instead of searching for again.
  if (set == nullptr) return entries;
  assignment.Move(palette);
  ColourSetBuilder::TakeEntries(colours.get(), *distinct, assignment, set);
  return entries;
}

}  // namespace dibload::dib
