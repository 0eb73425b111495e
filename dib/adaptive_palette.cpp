#include "dib/adaptive_palette.h"

#include <algorithm>
#include <cmath>

#include "platform/heap.h"

namespace dibload::dib {

unsigned ExactColors(const PixelRows& image, unsigned maxColors, Rgb8* palette) {
  // An open-addressed set of at most maxColors + 1 colours, 4 times as large.
  constexpr unsigned kSlots = 2048;
  std::uint32_t slots[kSlots] = {};
  unsigned count = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* p = image.Row(y);
    std::uint32_t last = 0;  // runs of one colour are common: skip the set for them
    for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
      const std::uint32_t key = (std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]) | 1u << 24;
      if (key == last) continue;
      last = key;
      std::uint32_t slot = (key * 2654435761u) >> 21;
      while (slots[slot] != 0 && slots[slot] != key) slot = (slot + 1) & (kSlots - 1);
      if (slots[slot] == key) continue;
      if (count == maxColors) return 0;
      slots[slot] = key;
      palette[count++] = Rgb8{p[2], p[1], p[0]};
    }
  }
  return count;
}

namespace {

constexpr int kSide = 33;  // 32 levels a channel, and a zero plane for the sums
constexpr std::size_t kCells = std::size_t{kSide} * kSide * kSide;

constexpr std::size_t At(int r, int g, int b) { return (std::size_t(r) * kSide + std::size_t(g)) * kSide + std::size_t(b); }

struct Moments {
  platform::HeapArray<std::int64_t> weight, red, green, blue;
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

template <class T>
T Volume(const Box& c, const T* m) {
  return m[At(c.r1, c.g1, c.b1)] - m[At(c.r1, c.g1, c.b0)] - m[At(c.r1, c.g0, c.b1)] + m[At(c.r1, c.g0, c.b0)] -
         m[At(c.r0, c.g1, c.b1)] + m[At(c.r0, c.g1, c.b0)] + m[At(c.r0, c.g0, c.b1)] - m[At(c.r0, c.g0, c.b0)];
}

// The part of Volume that does not depend on the cut position along `axis`.
std::int64_t Bottom(const Box& c, Axis axis, const std::int64_t* m) {
  switch (axis) {
    case kRed:
      return -m[At(c.r0, c.g1, c.b1)] + m[At(c.r0, c.g1, c.b0)] + m[At(c.r0, c.g0, c.b1)] - m[At(c.r0, c.g0, c.b0)];
    case kGreen:
      return -m[At(c.r1, c.g0, c.b1)] + m[At(c.r1, c.g0, c.b0)] + m[At(c.r0, c.g0, c.b1)] - m[At(c.r0, c.g0, c.b0)];
    default:
      return -m[At(c.r1, c.g1, c.b0)] + m[At(c.r1, c.g0, c.b0)] + m[At(c.r0, c.g1, c.b0)] - m[At(c.r0, c.g0, c.b0)];
  }
}

// The rest of Volume for a cut at `position`.
std::int64_t Top(const Box& c, Axis axis, int position, const std::int64_t* m) {
  switch (axis) {
    case kRed:
      return m[At(position, c.g1, c.b1)] - m[At(position, c.g1, c.b0)] - m[At(position, c.g0, c.b1)] +
             m[At(position, c.g0, c.b0)];
    case kGreen:
      return m[At(c.r1, position, c.b1)] - m[At(c.r1, position, c.b0)] - m[At(c.r0, position, c.b1)] +
             m[At(c.r0, position, c.b0)];
    default:
      return m[At(c.r1, c.g1, position)] - m[At(c.r1, c.g0, position)] - m[At(c.r0, c.g1, position)] +
             m[At(c.r0, c.g0, position)];
  }
}

double Variance(const Box& c, const Moments& m) {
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
double Maximize(const Box& c, Axis axis, int first, int last, int* cut, const Sums& whole, const Moments& m) {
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

bool Cut(Box* a, Box* b, const Moments& m) {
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

// One occupied histogram cell: its pixel count and colour sums.
struct Cell {
  double w = 0, r = 0, g = 0, b = 0;
};

// Weighted k-means (Lloyd's passes) over the occupied cells, each standing
// for its pixels at its mean colour; entries that lose every cell stay.
void Refine(const Cell* cells, std::size_t cellCount, Rgb8* palette, unsigned count) {
  constexpr int kPasses = 4;
  NearestColor nearest;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (!nearest.Init(palette, count)) return;
    Cell sums[256] = {};
    for (std::size_t i = 0; i < cellCount; ++i) {
      const Cell& c = cells[i];
      const auto channel = [&](double sum) { return static_cast<unsigned>(std::lround(sum / c.w)); };
      Cell& s = sums[nearest.Find(channel(c.r), channel(c.g), channel(c.b))];
      s.w += c.w;
      s.r += c.r;
      s.g += c.g;
      s.b += c.b;
    }
    for (unsigned k = 0; k < count; ++k) {
      if (sums[k].w == 0) continue;
      const auto channel = [&](double sum) { return static_cast<std::uint8_t>(std::lround(sum / sums[k].w)); };
      palette[k] = Rgb8{channel(sums[k].r), channel(sums[k].g), channel(sums[k].b)};
    }
  }
}

Rgb8 MeanOf(const Cell& c) {
  const auto channel = [&](double sum) { return static_cast<std::uint8_t>(std::lround(sum / c.w)); };
  return Rgb8{channel(c.r), channel(c.g), channel(c.b)};
}

// Appends, up to maxColors entries, the points whose pixels are farthest
// from their nearest entry (weighted by their pixel count); the new count.
unsigned AddWorstServed(const Cell* points, std::size_t pointCount, Rgb8* palette, unsigned count,
                        unsigned maxColors) {
  NearestColor nearest;
  platform::HeapArray<std::pair<double, std::size_t>> cost(pointCount);
  if (!cost || !nearest.Init(palette, count)) return count;
  for (std::size_t i = 0; i < pointCount; ++i) {
    const Rgb8 mean = MeanOf(points[i]);
    const Rgb8& e = palette[nearest.Find(mean.r, mean.g, mean.b)];
    const double dr = mean.r - e.r, dg = mean.g - e.g, db = mean.b - e.b;
    cost[i] = {points[i].w * (dr * dr + dg * dg + db * db), i};
  }
  const std::size_t spare = std::min<std::size_t>(maxColors - count, pointCount);
  std::partial_sort(cost.get(), cost.get() + spare, cost.get() + pointCount,
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t k = 0; k < spare && cost[k].first > 0; ++k) palette[count++] = MeanOf(points[cost[k].second]);
  return count;
}

// The image's distinct colours with their counts, as cells of their own,
// when there are at most kLimit of them; 0 otherwise (or without memory).
// Images of few colours (drawings, renderings) are refined on their exact
// colours, which the 32-level cells would blur.
std::size_t DistinctColorCells(const PixelRows& image, platform::HeapArray<Cell>* out) {
  constexpr std::size_t kLimit = 1 << 15;
  constexpr std::size_t kSlots = kLimit * 4;
  platform::HeapArray<std::uint32_t> keys(kSlots, true);
  platform::HeapArray<std::uint32_t> counts(kSlots, true);
  if (!keys || !counts) return 0;
  std::size_t distinct = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* p = image.Row(y);
    for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
      const std::uint32_t key = (std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]) | 1u << 24;
      std::size_t slot = (key * 2654435761u) >> 15;
      while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (kSlots - 1);
      if (keys[slot] == 0) {
        if (distinct == kLimit) return 0;
        keys[slot] = key;
        ++distinct;
      }
      ++counts[slot];
    }
  }
  if (!out->Reset(distinct)) return 0;
  std::size_t n = 0;
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    if (keys[slot] == 0) continue;
    const double w = counts[slot];
    const std::uint32_t c = keys[slot];
    (*out)[n++] = Cell{w, w * double(c >> 16 & 0xFF), w * double(c >> 8 & 0xFF), w * double(c & 0xFF)};
  }
  return n;
}

}  // namespace

unsigned AdaptivePalette(const PixelRows& image, unsigned maxColors, Rgb8* palette, bool refined) {
  maxColors = std::clamp(maxColors, 1u, 256u);
  Moments m;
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
  platform::HeapArray<Cell> cells(kCells);
  if (!cells) return 0;
  std::size_t cellCount = 0;
  for (std::size_t i = 0; i < kCells; ++i) {
    if (m.weight[i] == 0) continue;
    cells[cellCount++] = Cell{double(m.weight[i]), double(m.red[i]), double(m.green[i]), double(m.blue[i])};
  }

  // Cumulative moments: each cell holds the sums over the box from the origin.
  for (int r = 1; r < kSide; ++r) {
    std::int64_t areaW[kSide] = {}, areaR[kSide] = {}, areaG[kSide] = {}, areaB[kSide] = {};
    double area2[kSide] = {};
    for (int g = 1; g < kSide; ++g) {
      std::int64_t lineW = 0, lineR = 0, lineG = 0, lineB = 0;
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
  double variance[256] = {};
  boxes[0] = Box{0, kSide - 1, 0, kSide - 1, 0, kSide - 1};
  unsigned count = 1;
  unsigned next = 0;
  while (count < maxColors) {
    if (Cut(&boxes[next], &boxes[count], m)) {
      variance[next] = CellsIn(boxes[next]) > 1 ? Variance(boxes[next], m) : 0;
      variance[count] = CellsIn(boxes[count]) > 1 ? Variance(boxes[count], m) : 0;
      ++count;
    } else {
      variance[next] = 0;
    }
    next = 0;
    for (unsigned k = 1; k < count; ++k) {
      if (variance[k] > variance[next]) next = k;
    }
    if (variance[next] <= 0) break;
  }

  unsigned entries = 0;
  for (unsigned k = 0; k < count; ++k) {
    const double w = double(Volume(boxes[k], m.weight.get()));
    if (w <= 0) continue;
    const auto channel = [&](const std::int64_t* moment) {
      return static_cast<std::uint8_t>(std::lround(double(Volume(boxes[k], moment)) / w));
    };
    palette[entries++] = Rgb8{channel(m.red.get()), channel(m.green.get()), channel(m.blue.get())};
  }
  if (entries == 0 || !refined) return entries;
  platform::HeapArray<Cell> exact;
  const std::size_t distinct = DistinctColorCells(image, &exact);
  const Cell* points = distinct > 0 ? exact.get() : cells.get();
  const std::size_t pointCount = distinct > 0 ? distinct : cellCount;
  Refine(points, pointCount, palette, entries);
  // Boxes cannot split below one histogram cell, so an image of few,
  // close colours can leave entries unused: give them to the colours that
  // are worst served, and refine again.
  if (entries < maxColors && pointCount > entries) {
    entries = AddWorstServed(points, pointCount, palette, entries, maxColors);
    Refine(points, pointCount, palette, entries);
  }
  return entries;
}

}  // namespace dibload::dib
