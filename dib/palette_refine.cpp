#include "dib/palette_refine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define DIBLOAD_REFINE_WIDE 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {

namespace {

// The cells that group the points for a search without a known entry: 16
// levels a channel.
constexpr unsigned kCellBits = 4;
constexpr unsigned kShift = 8 - kCellBits;
constexpr unsigned kPositions = 1u << kCellBits;
constexpr unsigned kCells = 1u << (3 * kCellBits);

// The bounds are floats moved by sums of square roots: this is far more
// than the error that they can gather, so that a bound that proves an
// entry nearest proves it in exact arithmetic too.
constexpr float kSlack = 1.0f / 64;
constexpr float kNoOther = 1e30f;  // the lower bound when there is no other entry

// Points searched for at a time.
constexpr unsigned kChunk = 64;

// Palettes of at most this many entries are searched whole for every point
// at every pass: that is quicker than keeping bounds and lists.
constexpr unsigned kEveryEntry = 64;

// A level so far from every colour that no entry padded with it is ever
// within reach (and the squares of its differences fit in 32 bits).
constexpr std::uint32_t kFar = 1000;

std::uint32_t Packed(const Rgb8& c) { return std::uint32_t{c.r} << 16 | std::uint32_t{c.g} << 8 | c.b; }

std::uint32_t Squared(std::uint32_t colour, const Rgb8& e) {
  const int dr = int(colour >> 16) - e.r, dg = int(colour >> 8 & 0xFF) - e.g, db = int(colour & 0xFF) - e.b;
  return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

std::uint32_t Squared(const Rgb8& a, const Rgb8& b) { return Squared(Packed(a), b); }

std::uint32_t CellOf(std::uint32_t colour) {
  return (colour >> (16 + kShift)) << (2 * kCellBits) | (colour >> (8 + kShift) & (kPositions - 1)) << kCellBits |
         (colour >> kShift & (kPositions - 1));
}

// A colour as the searches read it: red beside green in 16-bit halves, and
// blue beside a zero, so that one multiply-add gives a sum of two squares.
std::uint32_t RedGreen(std::uint32_t colour) { return (colour >> 16) | (colour >> 8 & 0xFF) << 16; }

// The searches' keys: a squared distance and an index in one number, so that
// the least key is the nearest entry, the lowest index among equals. Every
// key is below 2^31.
constexpr std::uint32_t kNoKey = 0x7FFFFFFF;

// For each of `n` colours (as RedGreen and blue), the least key among the
// `m` candidates and the least of the others: the nearest entry and the
// distance of the second. Portable: four colours at a time with SSE2.
void TwoNearestPortable(const std::uint32_t* candRg, const std::uint32_t* candB, const std::uint32_t* candIndex,
                        unsigned m, const std::uint32_t* rg, const std::uint32_t* b, unsigned n, std::uint32_t* first,
                        std::uint32_t* second) {
  unsigned i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    const __m128i pointRg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rg + i));
    const __m128i pointB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i least = _mm_set1_epi32(static_cast<int>(kNoKey)), next = least;
    for (unsigned k = 0; k < m; ++k) {
      const __m128i dRg = _mm_sub_epi16(pointRg, _mm_set1_epi32(static_cast<int>(candRg[k])));
      const __m128i dB = _mm_sub_epi16(pointB, _mm_set1_epi32(static_cast<int>(candB[k])));
      const __m128i distance = _mm_add_epi32(_mm_madd_epi16(dRg, dRg), _mm_madd_epi16(dB, dB));
      const __m128i key = _mm_or_si128(_mm_slli_epi32(distance, 8), _mm_set1_epi32(static_cast<int>(candIndex[k])));
      // The lesser of key and least stays; the greater competes for next.
      const __m128i swap = _mm_and_si128(_mm_cmplt_epi32(key, least), _mm_xor_si128(key, least));
      const __m128i greater = _mm_xor_si128(key, swap);
      least = _mm_xor_si128(least, swap);
      next = _mm_xor_si128(next, _mm_and_si128(_mm_cmplt_epi32(greater, next), _mm_xor_si128(greater, next)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(first + i), least);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(second + i), next);
  }
#endif
  for (; i < n; ++i) {
    std::uint32_t least = kNoKey, next = kNoKey;
    for (unsigned k = 0; k < m; ++k) {
      const int dr = int(rg[i] & 0xFFFF) - int(candRg[k] & 0xFFFF), dg = int(rg[i] >> 16) - int(candRg[k] >> 16),
                db = int(b[i]) - int(candB[k]);
      const std::uint32_t key = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 | candIndex[k];
      next = std::min(next, std::max(key, least));
      least = std::min(key, least);
    }
    first[i] = least;
    second[i] = next;
  }
}

#if defined(DIBLOAD_REFINE_WIDE)
// The same, eight colours at a time, where the processor has AVX2 (`n` a
// multiple of 8).
__attribute__((target("avx2"))) void TwoNearestWide(const std::uint32_t* candRg, const std::uint32_t* candB,
                                                    const std::uint32_t* candIndex, unsigned m,
                                                    const std::uint32_t* rg, const std::uint32_t* b, unsigned n,
                                                    std::uint32_t* first, std::uint32_t* second) {
  for (unsigned i = 0; i < n; i += 8) {
    const __m256i pointRg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rg + i));
    const __m256i pointB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    __m256i least = _mm256_set1_epi32(static_cast<int>(kNoKey)), next = least;
    for (unsigned k = 0; k < m; ++k) {
      const __m256i dRg = _mm256_sub_epi16(pointRg, _mm256_set1_epi32(static_cast<int>(candRg[k])));
      const __m256i dB = _mm256_sub_epi16(pointB, _mm256_set1_epi32(static_cast<int>(candB[k])));
      const __m256i distance = _mm256_add_epi32(_mm256_madd_epi16(dRg, dRg), _mm256_madd_epi16(dB, dB));
      const __m256i key =
          _mm256_or_si256(_mm256_slli_epi32(distance, 8), _mm256_set1_epi32(static_cast<int>(candIndex[k])));
      next = _mm256_min_epu32(next, _mm256_max_epu32(key, least));
      least = _mm256_min_epu32(least, key);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + i), least);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(second + i), next);
  }
}

std::atomic<bool> wideOn{true};
#endif

}  // namespace

bool WidePaletteKernels() {
#if defined(DIBLOAD_REFINE_WIDE)
  static const bool has = __builtin_cpu_supports("avx2");
  return has && wideOn.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void SetWidePaletteKernels(bool on) {
#if defined(DIBLOAD_REFINE_WIDE)
  wideOn.store(on, std::memory_order_relaxed);
#else
  (void)on;
#endif
}

void PaletteAssignment::TakeColours(const Rgb8* palette) {
  std::copy(palette, palette + count_, palette_);
  for (unsigned k = 0; k < count_; ++k) {
    entryRg_[k] = std::uint32_t{palette_[k].r} | std::uint32_t{palette_[k].g} << 16;
    entryB_[k] = palette_[k].b;
  }
  // The rest of the last four: far from every entry, never within reach.
  for (unsigned k = count_; k < 256 && k % 4 != 0; ++k) {
    entryRg_[k] = kFar | kFar << 16;
    entryB_[k] = kFar;
  }
}

// The entries whose squared distance to entry e is at most `within`, in
// the order of their indices; their count.
unsigned PaletteAssignment::EntriesNear(unsigned e, std::uint32_t within, std::uint8_t* chosen) const {
  unsigned n = 0, c = 0;
#if defined(__SSE2__)
  const __m128i rg = _mm_set1_epi32(static_cast<int>(entryRg_[e])), b0 = _mm_set1_epi32(static_cast<int>(entryB_[e]));
  const __m128i limit = _mm_set1_epi32(static_cast<int>(within));  // within < 2^31
  for (; c < count_; c += 4) {
    const __m128i dRg = _mm_sub_epi16(rg, _mm_loadu_si128(reinterpret_cast<const __m128i*>(entryRg_ + c)));
    const __m128i dB = _mm_sub_epi16(b0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(entryB_ + c)));
    const __m128i distance = _mm_add_epi32(_mm_madd_epi16(dRg, dRg), _mm_madd_epi16(dB, dB));
    auto mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(distance, limit)))) ^ 15u;
    while (mask != 0) {
      chosen[n++] = static_cast<std::uint8_t>(c + static_cast<unsigned>(__builtin_ctz(mask)));
      mask &= mask - 1;
    }
  }
#else
  for (; c < count_; ++c) {
    chosen[n] = static_cast<std::uint8_t>(c);
    n += Squared(palette_[c], palette_[e]) <= within ? 1 : 0;
  }
#endif
  return n;
}

bool PaletteAssignment::Start(const PalettePoint* points, std::size_t pointCount, const Rgb8* palette,
                              unsigned count, const std::uint8_t* guess) {
  points_ = points;
  count_ = std::clamp(count, 1u, 256u);
  if (pointCount != pointCount_ || !order_) {
    pointCount_ = 0;
    const std::size_t n = std::max<std::size_t>(pointCount, 1);
    if (!order_.Reset(n) || !position_.Reset(n) || !colour_.Reset(n) || !entry_.Reset(n) || !upper_.Reset(n) ||
        !lower_.Reset(n) || !pending_.Reset(n) || !grouped_.Reset(n) || !ownSquared_.Reset(n)) {
      return false;
    }
    pointCount_ = pointCount;
  }
  if (count_ <= kEveryEntry) {
    for (std::size_t i = 0; i < pointCount_; ++i) {
      order_[i] = position_[i] = static_cast<std::uint32_t>(i);
      colour_[i] = Packed(points[i].mean);
    }
    TakeColours(palette);
    AssignAll();
    return true;
  }
  // The points in the order of their cells (a counting sort), so that the
  // points of a cell are searched for together.
  platform::HeapArray<std::uint32_t> starts(kCells + 1, true);
  if (!starts) return false;
  for (std::size_t i = 0; i < pointCount_; ++i) ++starts[CellOf(Packed(points[i].mean)) + 1];
  for (unsigned c = 0; c < kCells; ++c) starts[c + 1] += starts[c];
  for (std::size_t i = 0; i < pointCount_; ++i) {
    const std::uint32_t colour = Packed(points[i].mean);
    const std::uint32_t at = starts[CellOf(colour)]++;
    order_[at] = static_cast<std::uint32_t>(i);
    position_[i] = at;
    colour_[at] = colour;
  }
  TakeColours(palette);
  std::fill(sums_, sums_ + 256, Sums{});
  for (std::size_t j = 0; j < pointCount_; ++j) pending_[j] = static_cast<std::uint32_t>(j);
  if (guess != nullptr) {
    // Each point starts at its guess, and only entries near the guess are
    // searched.
    for (std::size_t j = 0; j < pointCount_; ++j) {
      const std::uint32_t i = order_[j];
      const std::uint8_t e = guess[i] < count_ ? guess[i] : 0;
      entry_[j] = e;
      Sums& s = sums_[e];
      s.w += points[i].w, s.r += points[i].r, s.g += points[i].g, s.b += points[i].b;
      ownSquared_[j] = Squared(colour_[j], palette_[e]);
      upper_[j] = std::sqrt(static_cast<float>(ownSquared_[j]));
    }
    return SearchNear(pointCount_);
  }
  // Without one, every point starts at entry 0, with all the sums, and is
  // searched for among its cell's candidates.
  if (!least_ && !least_.Reset(3 * std::size_t{kPositions} * 256)) return false;
  if (!far_ && !far_.Reset(3 * std::size_t{kPositions} * 256)) return false;
  std::memset(entry_.get(), 0, pointCount_);
  for (std::size_t i = 0; i < pointCount_; ++i) {
    sums_[0].w += points[i].w;
    sums_[0].r += points[i].r;
    sums_[0].g += points[i].g;
    sums_[0].b += points[i].b;
  }
  return SearchCells(pointCount_);
}

bool PaletteAssignment::Move(const Rgb8* palette) {
  // How far each entry went: a point's distance to its entry grows by at
  // most its entry's move, and to any other by at most the largest move of
  // another entry.
  if (count_ <= kEveryEntry) {
    TakeColours(palette);
    AssignAll();
    return true;
  }
  float moved[256];
  float most = 0, second = 0;
  unsigned farthest = 0;
  for (unsigned k = 0; k < count_; ++k) {
    moved[k] = std::sqrt(static_cast<float>(Squared(palette_[k], palette[k])));
    if (moved[k] > most) {
      second = most;
      most = moved[k];
      farthest = k;
    } else {
      second = std::max(second, moved[k]);
    }
  }
  TakeColours(palette);
  std::size_t pending = 0;
  for (std::size_t j = 0; j < pointCount_; ++j) {
    const unsigned a = entry_[j];
    const float lower = lower_[j] - (a == farthest ? second : most);
    lower_[j] = lower;
    float upper = upper_[j] + moved[a];
    if (upper + kSlack < lower) {
      upper_[j] = upper;
      continue;
    }
    const std::uint32_t own = Squared(colour_[j], palette_[a]);
    upper = std::sqrt(static_cast<float>(own));
    upper_[j] = upper;
    if (upper + kSlack < lower) continue;
    ownSquared_[j] = own;
    pending_[pending++] = static_cast<std::uint32_t>(j);
  }
  return SearchNear(pending);
}

inline void PaletteAssignment::Reassign(std::uint32_t j, std::uint8_t entry) {
  const std::uint8_t was = entry_[j];
  if (entry == was) return;
  const PalettePoint& point = points_[order_[j]];
  Sums& from = sums_[was];
  Sums& to = sums_[entry];
  from.w -= point.w, from.r -= point.r, from.g -= point.g, from.b -= point.b;
  to.w += point.w, to.r += point.r, to.g += point.g, to.b += point.b;
  entry_[j] = entry;
}

void PaletteAssignment::TakeCandidates(const std::uint8_t* chosen, unsigned n) {
  candidates_ = n;
  for (unsigned k = 0; k < n; ++k) {
    const Rgb8& e = palette_[chosen[k]];
    candRg_[k] = std::uint32_t{e.r} | std::uint32_t{e.g} << 16;
    candB_[k] = e.b;
    candIndex_[k] = chosen[k];
  }
}

// The two least keys among the candidates for each of `n` (at most kChunk)
// colours; rg and b are room for the colours as the search reads them.
void PaletteAssignment::TwoNearest(const std::uint32_t* colours, unsigned n, std::uint32_t* rg, std::uint32_t* b,
                                   std::uint32_t* first, std::uint32_t* second) const {
  for (unsigned i = 0; i < n; ++i) {
    rg[i] = RedGreen(colours[i]);
    b[i] = colours[i] & 0xFF;
  }
#if defined(DIBLOAD_REFINE_WIDE)
  if (WidePaletteKernels()) {
    // Whole eights: the last colour stands in for the missing ones.
    const unsigned wide = (n + 7) & ~7u;
    for (unsigned i = n; i < wide; ++i) rg[i] = rg[n - 1], b[i] = b[n - 1];
    TwoNearestWide(candRg_, candB_, candIndex_, candidates_, rg, b, wide, first, second);
    return;
  }
#endif
  TwoNearestPortable(candRg_, candB_, candIndex_, candidates_, rg, b, n, first, second);
}

// Searches the positions list[0, n) among the candidates; `beyond`: every
// entry that is no candidate is at least this far from each of the points'
// entries (before the search, whose distances upper_ then holds), or
// kNoOther when the candidates include every entry that can be nearest or
// second nearest.
void PaletteAssignment::SearchAmongCandidates(const std::uint32_t* list, std::size_t n, float beyond) {
  for (std::size_t done = 0; done < n; done += kChunk) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(kChunk, n - done));
    const std::uint32_t* at = list + done;
    std::uint32_t colours[kChunk], rg[kChunk], b[kChunk], first[kChunk], second[kChunk];
    for (unsigned i = 0; i < chunk; ++i) colours[i] = colour_[at[i]];
    TwoNearest(colours, chunk, rg, b, first, second);
    for (unsigned i = 0; i < chunk; ++i) {
      const std::uint32_t j = at[i];
      const float next = std::sqrt(static_cast<float>(second[i] >> 8));
      lower_[j] = count_ == 1 ? kNoOther : beyond == kNoOther ? next : std::min(next, beyond - upper_[j]);
      upper_[j] = std::sqrt(static_cast<float>(first[i] >> 8));
      Reassign(j, static_cast<std::uint8_t>(first[i] & 0xFF));
    }
  }
}

// Every point searched for among every entry, with the sums made afresh.
void PaletteAssignment::AssignAll() {
  std::uint8_t every[256];
  for (unsigned k = 0; k < count_; ++k) every[k] = static_cast<std::uint8_t>(k);
  TakeCandidates(every, count_);
  std::fill(sums_, sums_ + 256, Sums{});
  for (std::size_t done = 0; done < pointCount_; done += kChunk) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(kChunk, pointCount_ - done));
    std::uint32_t rg[kChunk], b[kChunk], first[kChunk], second[kChunk];
    TwoNearest(colour_.get() + done, chunk, rg, b, first, second);
    for (unsigned i = 0; i < chunk; ++i) {
      const auto entry = static_cast<std::uint8_t>(first[i] & 0xFF);
      entry_[done + i] = entry;
      const PalettePoint& point = points_[done + i];
      Sums& to = sums_[entry];
      to.w += point.w, to.r += point.r, to.g += point.g, to.b += point.b;
    }
  }
}

// An entry can be nearest or second nearest to a colour of the cell only if
// its least distance to the cell is at most the second smallest of the
// entries' greatest distances to it (two entries are at most that far from
// every colour of the cell).
void PaletteAssignment::FillCandidates(std::uint32_t cell) {
  const std::size_t r = (0 * kPositions + (cell >> (2 * kCellBits))) * 256;
  const std::size_t g = (1 * kPositions + (cell >> kCellBits & (kPositions - 1))) * 256;
  const std::size_t b = (2 * kPositions + (cell & (kPositions - 1))) * 256;
  const std::uint32_t *leastR = least_.get() + r, *leastG = least_.get() + g, *leastB = least_.get() + b;
  const std::uint32_t *farR = far_.get() + r, *farG = far_.get() + g, *farB = far_.get() + b;
  std::uint32_t first = 0xFFFFFFFFu, bound = 0xFFFFFFFFu;
  for (unsigned i = 0; i < count_; ++i) {
    const std::uint32_t f = farR[i] + farG[i] + farB[i];
    if (f < bound) {
      bound = std::max(f, first);
      first = std::min(f, first);
    }
  }
  if (count_ == 1) bound = first;
  std::uint8_t chosen[256];
  unsigned n = 0;
  for (unsigned i = 0; i < count_; ++i) {
    chosen[n] = static_cast<std::uint8_t>(i);
    n += leastR[i] + leastG[i] + leastB[i] <= bound ? 1 : 0;
  }
  TakeCandidates(chosen, n);
}

bool PaletteAssignment::SearchCells(std::size_t pending) {
  if (pending == 0) return true;
  // Each entry's distances to the cells along each channel, for the cells'
  // candidates.
  constexpr int kWidth = 1 << kShift;
  for (unsigned c = 0; c < 3; ++c) {
    for (unsigned k = 0; k < kPositions; ++k) {
      const int low = static_cast<int>(k) * kWidth, high = low + kWidth - 1;
      std::uint32_t* least = least_.get() + (std::size_t{c} * kPositions + k) * 256;
      std::uint32_t* far = far_.get() + (std::size_t{c} * kPositions + k) * 256;
      for (unsigned i = 0; i < count_; ++i) {
        const int value = c == 0 ? palette_[i].r : c == 1 ? palette_[i].g : palette_[i].b;
        const int inside = value < low ? low - value : value > high ? value - high : 0;
        const int outside = std::max(value - low, high - value);
        least[i] = static_cast<std::uint32_t>(inside * inside);
        far[i] = static_cast<std::uint32_t>(outside * outside);
      }
    }
  }
  // The pending positions are in the order of their cells: each run of one
  // cell shares its candidates.
  for (std::size_t p = 0; p < pending;) {
    const std::uint32_t cell = CellOf(colour_[pending_[p]]);
    std::size_t end = p + 1;
    while (end < pending && CellOf(colour_[pending_[end]]) == cell) ++end;
    FillCandidates(cell);
    SearchAmongCandidates(pending_.get() + p, end - p, kNoOther);
    p = end;
  }
  return true;
}

// The points whose entries are known to be near, each searched for among
// the entries near its own: an entry nearer to a colour than its own entry
// e is nearer to e than twice the colour's distance to e. The points of
// one entry share one list, of the entries within twice the greatest such
// distance among them.
bool PaletteAssignment::SearchNear(std::size_t pending) {
  if (pending == 0) return true;
  // The pending points by their entries (a counting sort), and each entry's
  // greatest squared distance to one of them.
  std::uint32_t starts[257] = {};
  std::uint32_t reach[256] = {};
  for (std::size_t p = 0; p < pending; ++p) {
    const std::uint32_t j = pending_[p];
    const unsigned e = entry_[j];
    ++starts[e + 1];
    reach[e] = std::max(reach[e], ownSquared_[j]);
  }
  for (unsigned e = 0; e < 256; ++e) starts[e + 1] += starts[e];
  {
    std::uint32_t at[256];
    std::copy(starts, starts + 256, at);
    for (std::size_t p = 0; p < pending; ++p) grouped_[at[entry_[pending_[p]]]++] = pending_[p];
  }
  for (unsigned e = 0; e < count_; ++e) {
    if (starts[e] == starts[e + 1]) continue;
    // The entries within twice the greatest distance: every other is farther
    // than sqrt(4 * reach + 1) from e, and so farther from each of these
    // points than that less the point's distance to e.
    const std::uint32_t within = 4 * reach[e];
    std::uint8_t chosen[256];
    TakeCandidates(chosen, EntriesNear(e, within, chosen));
    SearchAmongCandidates(grouped_.get() + starts[e], starts[e + 1] - starts[e],
                          std::sqrt(static_cast<float>(within + 1)));
  }
  return true;
}

std::uint32_t PaletteAssignment::DistanceOf(std::size_t point) const {
  const std::uint32_t j = position_[point];
  return Squared(colour_[j], palette_[entry_[j]]);
}

namespace {

std::uint8_t Mean(std::int64_t sum, std::int64_t w) { return static_cast<std::uint8_t>((2 * sum + w) / (2 * w)); }

}  // namespace

bool RefinePalette(const PalettePoint* points, std::size_t pointCount, Rgb8* palette, unsigned count, int passes,
                   PaletteAssignment* assignment, const std::uint8_t* guess) {
  if (!assignment->Start(points, pointCount, palette, count, guess)) return false;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0 && !assignment->Move(palette)) return false;
    bool moved = false;
    for (unsigned k = 0; k < count; ++k) {
      const PaletteAssignment::Sums& s = assignment->SumsOf(k);
      if (s.w == 0) continue;
      const Rgb8 mean{Mean(s.r, s.w), Mean(s.g, s.w), Mean(s.b, s.w)};
      moved = moved || mean.r != palette[k].r || mean.g != palette[k].g || mean.b != palette[k].b;
      palette[k] = mean;
    }
    if (!moved) return true;  // settled: a further pass would find the same
  }
  return true;
}

}  // namespace dibload::dib
