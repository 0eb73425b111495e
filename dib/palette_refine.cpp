#include "dib/palette_refine.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define DIBLOAD_REFINE_WIDE 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dibload::dib {

namespace {

// The cells that group the points for a search without a guess: 16 levels
// a channel.
constexpr unsigned kCellBits = 4;
constexpr unsigned kShift = 8 - kCellBits;
constexpr unsigned kPositions = 1u << kCellBits;
constexpr unsigned kCells = 1u << (3 * kCellBits);

// Points searched for at a time (a multiple of 8).
constexpr unsigned kChunk = 64;

constexpr unsigned kEveryEntry = kPaletteSearchedWhole;

// A level so far from every colour that no entry padded with it is ever
// within reach (and the squares of its differences fit in 32 bits).
constexpr std::uint32_t kFar = 1000;

std::uint32_t Packed(const Rgb8& c) { return std::uint32_t{c.r} << 16 | std::uint32_t{c.g} << 8 | c.b; }

std::uint32_t Squared(std::uint32_t colour, const Rgb8& e) {
  const int dr = int(colour >> 16) - e.r, dg = int(colour >> 8 & 0xFF) - e.g, db = int(colour & 0xFF) - e.b;
  return static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
}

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
// `m` candidates. Portable: four colours at a time with SSE2.
void NearestPortable(const std::uint32_t* candRg, const std::uint32_t* candB, const std::uint32_t* candIndex,
                     unsigned m, const std::uint32_t* rg, const std::uint32_t* b, unsigned n, std::uint32_t* least) {
  unsigned i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    const __m128i pointRg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rg + i));
    const __m128i pointB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i best = _mm_set1_epi32(static_cast<int>(kNoKey));
    for (unsigned k = 0; k < m; ++k) {
      const __m128i dRg = _mm_sub_epi16(pointRg, _mm_set1_epi32(static_cast<int>(candRg[k])));
      const __m128i dB = _mm_sub_epi16(pointB, _mm_set1_epi32(static_cast<int>(candB[k])));
      const __m128i distance = _mm_add_epi32(_mm_madd_epi16(dRg, dRg), _mm_madd_epi16(dB, dB));
      const __m128i key = _mm_or_si128(_mm_slli_epi32(distance, 8), _mm_set1_epi32(static_cast<int>(candIndex[k])));
      const __m128i less = _mm_cmplt_epi32(key, best);
      best = _mm_or_si128(_mm_and_si128(less, key), _mm_andnot_si128(less, best));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(least + i), best);
  }
#endif
  for (; i < n; ++i) {
    std::uint32_t best = kNoKey;
    for (unsigned k = 0; k < m; ++k) {
      const int dr = int(rg[i] & 0xFFFF) - int(candRg[k] & 0xFFFF), dg = int(rg[i] >> 16) - int(candRg[k] >> 16),
                db = int(b[i]) - int(candB[k]);
      best = std::min(best, static_cast<std::uint32_t>(dr * dr + dg * dg + db * db) << 8 | candIndex[k]);
    }
    least[i] = best;
  }
}

std::atomic<bool> wideOn{true};

#if defined(DIBLOAD_REFINE_WIDE)
// The same, eight colours at a time, where the processor has AVX2 (`n` a
// multiple of 8).
__attribute__((target("avx2"))) void NearestWide(const std::uint32_t* candRg, const std::uint32_t* candB,
                                                 const std::uint32_t* candIndex, unsigned m, const std::uint32_t* rg,
                                                 const std::uint32_t* b, unsigned n, std::uint32_t* least) {
  for (unsigned i = 0; i < n; i += 8) {
    const __m256i pointRg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rg + i));
    const __m256i pointB = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    __m256i best = _mm256_set1_epi32(static_cast<int>(kNoKey));
    for (unsigned k = 0; k < m; ++k) {
      const __m256i dRg = _mm256_sub_epi16(pointRg, _mm256_set1_epi32(static_cast<int>(candRg[k])));
      const __m256i dB = _mm256_sub_epi16(pointB, _mm256_set1_epi32(static_cast<int>(candB[k])));
      const __m256i distance = _mm256_add_epi32(_mm256_madd_epi16(dRg, dRg), _mm256_madd_epi16(dB, dB));
      best = _mm256_min_epu32(
          best, _mm256_or_si256(_mm256_slli_epi32(distance, 8), _mm256_set1_epi32(static_cast<int>(candIndex[k]))));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(least + i), best);
  }
}

// The entries (padded to eights) whose squared distance to the colour (as
// the entries' tables hold it) is at most `within` (below 2^31), eight at a
// time: into `chosen` in the order of their indices, and their count.
__attribute__((target("avx2"))) unsigned EntriesNearWide(const std::uint32_t* entryRg, const std::uint32_t* entryB,
                                                         unsigned count, std::uint32_t rg, std::uint32_t b,
                                                         std::uint32_t within, std::uint8_t* chosen) {
  const __m256i colourRg = _mm256_set1_epi32(static_cast<int>(rg)), colourB = _mm256_set1_epi32(static_cast<int>(b));
  const __m256i limit = _mm256_set1_epi32(static_cast<int>(within));
  unsigned n = 0;
  for (unsigned c = 0; c < count; c += 8) {
    const __m256i dRg = _mm256_sub_epi16(colourRg, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entryRg + c)));
    const __m256i dB = _mm256_sub_epi16(colourB, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entryB + c)));
    const __m256i distance = _mm256_add_epi32(_mm256_madd_epi16(dRg, dRg), _mm256_madd_epi16(dB, dB));
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(distance, limit)))) ^ 0xFFu;
    AppendLanes(mask, c, 8, chosen, &n);  // n <= c: the eight bytes lie within the entries
  }
  return n;
}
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

void SetWidePaletteKernels(bool on) { wideOn.store(on, std::memory_order_relaxed); }

void PaletteAssignment::TakeColours(const Rgb8* palette) {
  std::copy(palette, palette + count_, palette_);
  for (unsigned k = 0; k < count_; ++k) {
    entryRg_[k] = std::uint32_t{palette_[k].r} | std::uint32_t{palette_[k].g} << 16;
    entryB_[k] = palette_[k].b;
  }
  // The rest of the last eight: far from every entry, never within reach.
  for (unsigned k = count_; k < 256 && k % 8 != 0; ++k) {
    entryRg_[k] = kFar | kFar << 16;
    entryB_[k] = kFar;
  }
}

bool PaletteAssignment::Start(const PalettePoint* points, std::size_t pointCount, const Rgb8* palette,
                              unsigned count, const std::uint8_t* guess) {
  points_ = points;
  colours_ = nullptr;
  return Begin(pointCount, palette, count, guess);
}

bool PaletteAssignment::Start(const ColourCount* colours, std::size_t pointCount, const Rgb8* palette,
                              unsigned count, const std::uint8_t* guess) {
  points_ = nullptr;
  colours_ = colours;
  return Begin(pointCount, palette, count, guess);
}

bool PaletteAssignment::Begin(std::size_t pointCount, const Rgb8* palette, unsigned count,
                              const std::uint8_t* guess) {
  count_ = std::clamp(count, 1u, 256u);
  if (pointCount != pointCount_ || !order_) {
    pointCount_ = 0;
    const std::size_t n = std::max<std::size_t>(pointCount, 1);
    if (!order_.Reset(n) || !position_.Reset(n) || !colour_.Reset(n) || !entry_.Reset(n) || !grouped_.Reset(n)) {
      return false;
    }
    pointCount_ = pointCount;
  }
  TakeColours(palette);
  const bool cells = count_ > kEveryEntry && guess == nullptr;
  if (!cells) {
    for (std::size_t i = 0; i < pointCount_; ++i) {
      order_[i] = position_[i] = static_cast<std::uint32_t>(i);
      colour_[i] = Packed(PointColour(i));
    }
    if (count_ <= kEveryEntry) {
      AssignAll();
      return true;
    }
    // Each point starts at its guess, and is searched for among the entries
    // near it.
    std::fill(sums_, sums_ + 256, Sums{});
    for (std::size_t i = 0; i < pointCount_; ++i) {
      const std::uint8_t e = guess[i] < count_ ? guess[i] : 0;
      entry_[i] = e;
      Sums& s = sums_[e];
      const Sums p = PointSums(i);
      s.w += p.w, s.r += p.r, s.g += p.g, s.b += p.b;
    }
    SearchNear();
    return true;
  }
  // Without a guess, the points in the order of their cells (a counting
  // sort), each searched for among its cell's candidates.
  platform::HeapArray<std::uint32_t> starts(kCells + 1, true);
  if (!starts) return false;
  for (std::size_t i = 0; i < pointCount_; ++i) ++starts[CellOf(Packed(PointColour(i))) + 1];
  for (unsigned c = 0; c < kCells; ++c) starts[c + 1] += starts[c];
  for (std::size_t i = 0; i < pointCount_; ++i) {
    const std::uint32_t colour = Packed(PointColour(i));
    const std::uint32_t at = starts[CellOf(colour)]++;
    order_[at] = static_cast<std::uint32_t>(i);
    position_[i] = at;
    colour_[at] = colour;
  }
  // Every point starts at entry 0, with all the sums.
  std::memset(entry_.get(), 0, pointCount_);
  std::fill(sums_, sums_ + 256, Sums{});
  for (std::size_t i = 0; i < pointCount_; ++i) {
    const Sums p = PointSums(i);
    sums_[0].w += p.w;
    sums_[0].r += p.r;
    sums_[0].g += p.g;
    sums_[0].b += p.b;
  }
  return SearchCells();
}

void PaletteAssignment::Move(const Rgb8* palette) {
  // Entries where they were keep their points (a refinement that settled).
  const auto same = [](const Rgb8& a, const Rgb8& b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
  if (std::equal(palette, palette + count_, palette_, same)) return;
  TakeColours(palette);
  if (count_ <= kEveryEntry) {
    AssignAll();
  } else {
    SearchNear();
  }
}

inline void PaletteAssignment::Reassign(std::uint32_t j, std::uint8_t entry) {
  const std::uint8_t was = entry_[j];
  if (entry == was) return;
  const Sums point = PointSums(order_[j]);
  Sums& from = sums_[was];
  Sums& to = sums_[entry];
  from.w -= point.w, from.r -= point.r, from.g -= point.g, from.b -= point.b;
  to.w += point.w, to.r += point.r, to.g += point.g, to.b += point.b;
  entry_[j] = entry;
}

void PaletteAssignment::TakeCandidates(const std::uint8_t* chosen, unsigned n) {
  candidates_ = n;
  for (unsigned k = 0; k < n; ++k) {
    candRg_[k] = entryRg_[chosen[k]];
    candB_[k] = entryB_[chosen[k]];
    candIndex_[k] = chosen[k];
  }
}

namespace {

// The least keys among the candidates for each of `n` (at most kChunk)
// colours.
void Nearest(const std::uint32_t* candRg, const std::uint32_t* candB, const std::uint32_t* candIndex, unsigned m,
             const std::uint32_t* colours, unsigned n, std::uint32_t* least) {
  std::uint32_t rg[kChunk], b[kChunk];
  for (unsigned i = 0; i < n; ++i) {
    rg[i] = RedGreen(colours[i]);
    b[i] = colours[i] & 0xFF;
  }
#if defined(DIBLOAD_REFINE_WIDE)
  if (WidePaletteKernels()) {
    // Whole eights: the last colour stands in for the missing ones.
    const unsigned wide = (n + 7) & ~7u;
    for (unsigned i = n; i < wide; ++i) rg[i] = rg[n - 1], b[i] = b[n - 1];
    NearestWide(candRg, candB, candIndex, m, rg, b, wide, least);
    return;
  }
#endif
  NearestPortable(candRg, candB, candIndex, m, rg, b, n, least);
}

}  // namespace

// Every point searched for among every entry, with the sums made afresh.
void PaletteAssignment::AssignAll() {
  std::uint8_t every[256];
  for (unsigned k = 0; k < count_; ++k) every[k] = static_cast<std::uint8_t>(k);
  TakeCandidates(every, count_);
  std::fill(sums_, sums_ + 256, Sums{});
  for (std::size_t done = 0; done < pointCount_; done += kChunk) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(kChunk, pointCount_ - done));
    std::uint32_t least[kChunk];
    Nearest(candRg_, candB_, candIndex_, candidates_, colour_.get() + done, chunk, least);
    for (unsigned i = 0; i < chunk; ++i) {
      const auto entry = static_cast<std::uint8_t>(least[i] & 0xFF);
      entry_[done + i] = entry;
      const Sums point = PointSums(done + i);
      Sums& to = sums_[entry];
      to.w += point.w, to.r += point.r, to.g += point.g, to.b += point.b;
    }
  }
}

// Searches the positions list[0, n) among the candidates.
void PaletteAssignment::SearchAmongCandidates(const std::uint32_t* list, std::size_t n) {
  for (std::size_t done = 0; done < n; done += kChunk) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(kChunk, n - done));
    const std::uint32_t* at = list + done;
    std::uint32_t colours[kChunk], least[kChunk];
    for (unsigned i = 0; i < chunk; ++i) colours[i] = colour_[at[i]];
    Nearest(candRg_, candB_, candIndex_, candidates_, colours, chunk, least);
    for (unsigned i = 0; i < chunk; ++i) Reassign(at[i], static_cast<std::uint8_t>(least[i] & 0xFF));
  }
}

// The entries whose squared distance to entry e is at most `within`, in
// the order of their indices; their count.
unsigned PaletteAssignment::EntriesNear(unsigned e, std::uint32_t within, std::uint8_t* chosen) const {
  unsigned n = 0, c = 0;
#if defined(DIBLOAD_REFINE_WIDE)
  if (WidePaletteKernels()) return EntriesNearWide(entryRg_, entryB_, count_, entryRg_[e], entryB_[e], within, chosen);
#endif
#if defined(__SSE2__)
  const __m128i rg = _mm_set1_epi32(static_cast<int>(entryRg_[e])), b0 = _mm_set1_epi32(static_cast<int>(entryB_[e]));
  const __m128i limit = _mm_set1_epi32(static_cast<int>(within));  // within < 2^31
  for (; c < count_; c += 4) {
    const __m128i dRg = _mm_sub_epi16(rg, _mm_loadu_si128(reinterpret_cast<const __m128i*>(entryRg_ + c)));
    const __m128i dB = _mm_sub_epi16(b0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(entryB_ + c)));
    const __m128i distance = _mm_add_epi32(_mm_madd_epi16(dRg, dRg), _mm_madd_epi16(dB, dB));
    const auto mask = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(distance, limit)))) ^ 15u;
    AppendLanes(mask, c, 4, chosen, &n);  // n <= c: the four bytes lie within the entries
  }
#else
  for (; c < count_; ++c) {
    chosen[n] = static_cast<std::uint8_t>(c);
    n += Squared(Packed(palette_[c]), palette_[e]) <= within ? 1 : 0;
  }
#endif
  return n;
}

// Each point searched for among the entries near its own: an entry nearer
// to a colour than its own entry e lies within twice the colour's distance
// of e. The points of one entry share one list, of the entries within
// twice the greatest such distance among them.
void PaletteAssignment::SearchNear() {
  // The points by their entries (a counting sort), and each entry's
  // greatest squared distance to one of them.
  std::uint32_t starts[257] = {};
  std::uint32_t reach[256] = {};
  for (std::size_t j = 0; j < pointCount_; ++j) {
    const unsigned e = entry_[j];
    ++starts[e + 1];
    reach[e] = std::max(reach[e], Squared(colour_[j], palette_[e]));
  }
  for (unsigned e = 0; e < 256; ++e) starts[e + 1] += starts[e];
  {
    std::uint32_t at[256];
    std::copy(starts, starts + 256, at);
    for (std::size_t j = 0; j < pointCount_; ++j) grouped_[at[entry_[j]]++] = static_cast<std::uint32_t>(j);
  }
  for (unsigned e = 0; e < count_; ++e) {
    if (starts[e] == starts[e + 1]) continue;
    std::uint8_t chosen[256];
    TakeCandidates(chosen, EntriesNear(e, 4 * reach[e], chosen));
    SearchAmongCandidates(grouped_.get() + starts[e], starts[e + 1] - starts[e]);
  }
}

void PaletteAssignment::FillCandidates(std::uint32_t cell) {
  std::uint8_t chosen[256];
  const unsigned n = bounds_.Candidates(cell, chosen);
  TakeCandidates(chosen, n);
}

bool PaletteAssignment::SearchCells() {
  if (!bounds_.Init(palette_, count_, kCellBits)) return false;
  // The positions are in the order of their cells: each run of one cell
  // shares its candidates.
  for (std::size_t j = 0; j < pointCount_; ++j) grouped_[j] = static_cast<std::uint32_t>(j);
  for (std::size_t p = 0; p < pointCount_;) {
    const std::uint32_t cell = CellOf(colour_[p]);
    std::size_t end = p + 1;
    while (end < pointCount_ && CellOf(colour_[end]) == cell) ++end;
    FillCandidates(cell);
    SearchAmongCandidates(grouped_.get() + p, end - p);
    p = end;
  }
  return true;
}

std::uint32_t PaletteAssignment::DistanceOf(std::size_t point) const {
  const std::uint32_t j = position_[point];
  return Squared(colour_[j], palette_[entry_[j]]);
}

namespace {

std::uint8_t Mean(std::int64_t sum, std::int64_t w) { return static_cast<std::uint8_t>((2 * sum + w) / (2 * w)); }

// The passes after a Start.
bool Passes(Rgb8* palette, unsigned count, int passes, PaletteAssignment* assignment) {
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0) assignment->Move(palette);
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

}  // namespace

bool RefinePalette(const PalettePoint* points, std::size_t pointCount, Rgb8* palette, unsigned count, int passes,
                   PaletteAssignment* assignment, const std::uint8_t* guess) {
  return assignment->Start(points, pointCount, palette, count, guess) && Passes(palette, count, passes, assignment);
}

bool RefinePalette(const ColourCount* colours, std::size_t pointCount, Rgb8* palette, unsigned count, int passes,
                   PaletteAssignment* assignment, const std::uint8_t* guess) {
  return assignment->Start(colours, pointCount, palette, count, guess) && Passes(palette, count, passes, assignment);
}

}  // namespace dibload::dib
