#include "dib/quantize.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dib/adaptive_palette.h"
#include "dib/color_search.h"
#include "dib/dib_block.h"
#include "dib/diffuse_rows.h"
#include "dib/quantize_wide.h"

namespace dibload::dib {

const PALETTEENTRY kVgaColors[16] = {
    {0, 0, 0, 0},       {0x80, 0, 0, 0},    {0, 0x80, 0, 0},    {0x80, 0x80, 0, 0},
    {0, 0, 0x80, 0},    {0x80, 0, 0x80, 0}, {0, 0x80, 0x80, 0}, {0xC0, 0xC0, 0xC0, 0},
    {0x80, 0x80, 0x80, 0}, {0xFF, 0, 0, 0}, {0, 0xFF, 0, 0},    {0xFF, 0xFF, 0, 0},
    {0, 0, 0xFF, 0},    {0xFF, 0, 0xFF, 0}, {0, 0xFF, 0xFF, 0}, {0xFF, 0xFF, 0xFF, 0},
};

namespace {

// Calls progress from 34 to 99 over the rows, about 16 times; keeps each
// answer in the load's flag (when given) and remembers a stop, after which it
// calls no more.
class QuantizeProgress {
 public:
  QuantizeProgress(ProgressCallback progress, std::uint32_t rows, short* continueFlag)
      : progress_(progress), continueFlag_(continueFlag), rows_(rows), every_(std::max<std::uint32_t>(1, rows / 16)) {}
  bool Report(int percent) {
    if (progress_ != nullptr && !stopped_) {
      const short answer = progress_(percent);
      if (continueFlag_ != nullptr) *continueFlag_ = answer;
      stopped_ = answer == 0;
    }
    return !stopped_;
  }
  // After `done` rows of the final mapping, which runs from `base` to 99.
  // `done` may grow by more than one row between calls: a call is made each
  // time it passes a multiple of the step, and at the end.
  bool Rows(std::uint32_t done, int base) {
    if (done / every_ == reported_ / every_ && done != rows_) return !stopped_;
    reported_ = done;
    return Report(base + static_cast<int>((99 - base) * std::uint64_t{done} / rows_));
  }
  bool stopped() const { return stopped_; }

 private:
  ProgressCallback progress_;
  short* continueFlag_;
  std::uint32_t rows_;
  std::uint32_t every_;
  std::uint32_t reported_ = 0;
  bool stopped_ = false;
};

void PutIndex(std::uint8_t* row, std::uint32_t x, unsigned depth, std::uint8_t index) {
  if (depth == 8) {
    row[x] = index;
  } else {
    row[x / 2] = static_cast<std::uint8_t>(x % 2 ? (row[x / 2] & 0xF0) | index : (row[x / 2] & 0x0F) | index << 4);
  }
}

// A row of indices, one a byte, packed at `depth` bits.
void PutRow(std::uint8_t* row, const std::uint8_t* indices, std::uint32_t width, unsigned depth) {
  if (depth == 8) {
    std::copy(indices, indices + width, row);
    return;
  }
  std::uint32_t x = 0;
#if defined(__SSE2__)
  // Thirty-two at a time: each pair of indices (below 16) as a 16-bit lane,
  // the first in its low byte, made one byte.
  for (; x + 32 <= width; x += 32) {
    const auto pack = [](__m128i pairs) {
      return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(pairs, _mm_set1_epi16(0xFF)), 4), _mm_srli_epi16(pairs, 8));
    };
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + x));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x / 2), _mm_packus_epi16(pack(first), pack(second)));
  }
#endif
  for (; x + 1 < width; x += 2) row[x / 2] = static_cast<std::uint8_t>(indices[x] << 4 | indices[x + 1]);
  if (width % 2 != 0) row[width / 2] = static_cast<std::uint8_t>(indices[width - 1] << 4);
}

// Every pixel its nearest entry, from the `from`th row counted from the top
// on; reports to `progress` when given. Returns the rows done from the top:
// all of them, or as far as a stop.
// With `colours` (the image's own, each holding its entry), a pixel is
// looked up rather than searched for.
std::uint32_t MapNearest(const PixelRows& image, NearestColor& nearest, const ColourSet* colours, std::uint8_t* out,
                         std::uint32_t outStride, unsigned depth, std::uint32_t from, QuantizeProgress* progress,
                         int base) {
  // Without the colours, the wide searches where the processor has them.
  platform::HeapArray<std::uint8_t> indices;
  const bool wide = WideMappingAvailable() && colours == nullptr && indices.Reset(image.width);
  // Top row first, as the dithered mapping goes.
  for (std::uint32_t done = from; done < image.height; ++done) {
    const std::uint32_t y = image.height - 1 - done;
    const std::uint8_t* p = image.Row(y);
    std::uint8_t* row = out + std::size_t{y} * outStride;
    if (wide) {
      MapRowWide(nearest, p, image.width, indices.get());
      PutRow(row, indices.get(), image.width, depth);
    } else if (colours != nullptr) {
      // A piece of the row at a time into indices on the stack, packed
      // there at once (a piece an even number of pixels, so that each
      // starts a byte at either depth), sixteen pixels at a time: a run of
      // the last colour (common in flat parts) takes its entry again;
      // otherwise each pixel is looked up, without a branch for each on
      // whether it starts a run (the look-ups are apart, so that they
      // overlap). Every pixel but the row's last is read as a word.
      constexpr std::uint32_t kGroup = 16;
      constexpr std::uint32_t kPiece = 16 * kGroup;
      std::uint8_t piece[kPiece];
      std::uint32_t last = 0xFFFFFFFFu;
      std::uint8_t index = 0;
      for (std::uint32_t x0 = 0; x0 < image.width; x0 += kPiece) {
        const std::uint32_t n = std::min(kPiece, image.width - x0);
        for (std::uint32_t g = 0; g < n; g += kGroup) {
          const std::uint32_t m = std::min(kGroup, n - g);
          std::uint32_t keys[kGroup];
          std::uint32_t differ = 0;
          for (std::uint32_t j = 0; j < m; ++j) {
            keys[j] = ColourAt(p + 3 * std::size_t{g + j}, x0 + g + j + 1 < image.width);
            differ |= keys[j] ^ last;
          }
          if (differ != 0) {
            for (std::uint32_t j = 0; j < m; ++j) piece[g + j] = static_cast<std::uint8_t>(colours->ValueOf(keys[j]));
            index = piece[g + m - 1];
            last = keys[m - 1];
          } else {
            std::memset(piece + g, index, m);
          }
        }
        p += 3 * std::size_t{n};
        // A last pixel alone keeps the other half of its byte, as before.
        const std::uint32_t even = n & ~1u;
        PutRow(row + (depth == 8 ? x0 : x0 / 2), piece, even, depth);
        if (even < n) PutIndex(row, x0 + even, depth, piece[even]);
      }
    } else {
      for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
        PutIndex(row, x, depth, nearest.Find(p[2], p[1], p[0]));
      }
    }
    if (progress != nullptr && !progress->Rows(done + 1, base)) return done + 1;
  }
  return image.height;
}

// Each channel's contrast for row `p` (between rows `up` and `down`,
// blue-green-red, edges repeating their pixel): left with right plus above
// with below, saturated at 255 (far beyond where the share stops falling).
// A pixel's share (ShareOf) is found from it only where an error is passed.
void RowContrast(const std::uint8_t* up, const std::uint8_t* p, const std::uint8_t* down, std::uint32_t width,
                 std::uint8_t* contrast) {
  const std::size_t bytes = 3 * std::size_t{width};
  // Sixteen at a time inside the row, alone at its ends.
  const auto one = [&](std::size_t i) {
    const std::size_t left = i >= 3 ? i - 3 : i, right = i + 3 < bytes ? i + 3 : i;
    const int sum = std::abs(p[left] - p[right]) + std::abs(up[i] - down[i]);
    contrast[i] = static_cast<std::uint8_t>(std::min(sum, 255));
  };
  std::size_t i = 0;
  for (; i < std::min<std::size_t>(3, bytes); ++i) one(i);
#if defined(__SSE2__)
  for (; i + 16 + 3 <= bytes; i += 16) {
    const auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i l = load(p + i - 3), r = load(p + i + 3), u = load(up + i), d = load(down + i);
    const __m128i across = _mm_or_si128(_mm_subs_epu8(l, r), _mm_subs_epu8(r, l));
    const __m128i along = _mm_or_si128(_mm_subs_epu8(u, d), _mm_subs_epu8(d, u));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(contrast + i), _mm_adds_epu8(across, along));
  }
#endif
  for (; i < bytes; ++i) one(i);
}

// The lookup's own search (four candidates at a time), with the walk of
// diffuse_rows.h. (Not inlined: the walk keeps its chains' state in
// registers of its own.)
template <unsigned kBands>
[[gnu::noinline]] void DiffuseRows(NearestColor& nearest, const std::uint32_t* pixels, const std::uint32_t* colours,
                                   const std::uint8_t* contrast, const std::int16_t* current, std::int16_t* below,
                                   std::uint8_t* indices, std::uint32_t width, std::size_t span, bool forward) {
  const auto search = [&nearest](std::uint32_t key) { return nearest.Search(key >> 16, key >> 8 & 0xFF, key & 0xFF); };
  DiffuseRowsWith<kBands>(search, pixels, colours, contrast, current, below, indices, width, span, forward);
}

// Bands of at least this many rows; an image of fewer is one band. As many
// bands at most as the wide walk takes at once, for every walk, so that a
// picture is the same on every processor.
constexpr std::uint32_t kLeastBandRows = 32;
constexpr unsigned kMostBands = kWideBands;

// Returns the rows done from the top (all, or as far as a stop), nothing
// without memory.
std::optional<std::uint32_t> MapDithered(const PixelRows& image, NearestColor& nearest, const Rgb8* palette,
                                         unsigned count, std::uint8_t* out, std::uint32_t outStride, unsigned depth,
                                         QuantizeProgress& progress, int base) {
  const unsigned bands = static_cast<unsigned>(std::clamp<std::uint32_t>(image.height / kLeastBandRows, 1, kMostBands));
  // Each band an even number of rows, so that every band walks its rows the
  // way that the top one does (and that a single chain would).
  std::uint32_t bandRows = (image.height + bands - 1) / bands;
  bandRows += bandRows % 2;
  // The portable walk keeps each band's row apart in its buffers; the wide
  // one keeps a column's kWideBands bands side by side in its errors, and
  // reads the pixels and the contrasts where they are (see
  // DiffuseBandsWide).
  const bool wide = WideMappingAvailable();
  const unsigned slots = wide ? kWideBands : bands;
  const std::size_t width = image.width;
  const std::size_t span = (width + 2) * kLanes;
  platform::HeapArray<std::int16_t> errors(2 * span * slots, true);
  // The contrasts with a byte more for the wide walk's reads; its lanes past
  // the last band read a row of zeros.
  platform::HeapArray<std::uint8_t> indices(width * slots), contrast(3 * width * bands + 1);
  platform::HeapArray<std::uint8_t> zeros(wide ? 3 * width + 1 : 1, true);
  platform::HeapArray<std::uint32_t> pixels(wide ? 1 : width * bands);
  if (!errors || !indices || !contrast || !zeros || !pixels) return std::nullopt;
  std::uint32_t colours[256] = {};  // every one defined: the wide walk reads 16 at once
  for (unsigned i = 0; i < count; ++i) {
    colours[i] = std::uint32_t{palette[i].r} << 16 | std::uint32_t{palette[i].g} << 8 | palette[i].b;
  }
  std::int16_t* current = errors.get();
  std::int16_t* below = current + span * slots;
  std::uint32_t reported = 0;
  for (std::uint32_t n = 0; n < bandRows; ++n) {
    unsigned active = 0;  // only the last band can be shorter
    while (active < bands && active * bandRows + n < image.height) ++active;
    if (active == 0) break;  // a single band of an odd number of rows
    if (!wide) std::fill(below, below + span * bands, std::int16_t{0});
    const std::uint8_t* bandRow[kMostBands];
    for (unsigned k = 0; k < active; ++k) {
      const std::uint32_t y = image.height - 1 - (k * bandRows + n);
      const std::uint8_t* p = image.Row(y);
      const std::uint8_t* up = image.Row(y + 1 < image.height ? y + 1 : y);
      const std::uint8_t* down = image.Row(y > 0 ? y - 1 : y);
      // Apart from the chains of errors, so that they cost them nothing.
      RowContrast(up, p, down, image.width, contrast.get() + 3 * width * k);
      bandRow[k] = p;
    }
    if (!wide) {
      for (unsigned k = 0; k < active; ++k) {
        const std::uint8_t* p = bandRow[k];
        for (std::size_t x = 0; x < width; ++x) {
          pixels[width * k + x] = std::uint32_t{p[3 * x + 2]} << 16 | std::uint32_t{p[3 * x + 1]} << 8 | p[3 * x];
        }
      }
    }
    const bool forward = n % 2 == 0;
    const auto walk = [&](auto rows) {
      DiffuseRows<decltype(rows)::value>(nearest, pixels.get(), colours, contrast.get(), current, below, indices.get(),
                                         image.width, span, forward);
    };
    if (wide) {
      const std::uint8_t* contrasts[kWideBands];
      for (unsigned k = 0; k < kWideBands; ++k) {
        if (k >= active) bandRow[k] = zeros.get();
        contrasts[k] = k < active ? contrast.get() + 3 * width * k : zeros.get();
      }
      DiffuseBandsWide(active, nearest, colours, bandRow, contrasts, current, below, indices.get(), image.width,
                       forward);
    } else {
      WithBands(active, walk);
    }
    for (unsigned k = 0; k < active; ++k) {
      const std::uint32_t y = image.height - 1 - (k * bandRows + n);
      PutRow(out + std::size_t{y} * outStride, indices.get() + width * k, image.width, depth);
    }
    std::swap(current, below);
    // The calls count every row done; after a stop, the top band's rows are
    // the rows done from the top.
    reported += active;
    if (!progress.Rows(reported, base)) return n + 1;
  }
  return image.height;
}

Rgb8 FromEntry(const PALETTEENTRY& e) { return Rgb8{e.peRed, e.peGreen, e.peBlue}; }

// Whether an undiffused mapping to `entries` entries looks each pixel's
// colour up in the set of the image's colours rather than searching: for a
// palette of 16 or fewer the wide searches (with the palette in their
// registers) beat a set of many colours (out of the cache), even one that
// already holds the entries. (The set of an image's own few colours stays
// in the cache and is always looked up.)
bool SetBeatsSearches(unsigned entries) { return !(WideMappingAvailable() && entries <= 16); }

// The palette of the reduction: its count, 0 when there is no memory. After
// a stop an adaptive palette is the colour cube's split alone, without the
// passes that refine it.
unsigned ChoosePalette(const PixelRows& image, unsigned maxColors, short reductionMode, short paletteCount,
                       const PALETTEENTRY* paletteEntries, bool refined, bool dither, Rgb8* palette, bool* exact,
                       ColourSet* colours) {
  *exact = false;
  if (reductionMode == 2 && paletteCount > 0 && paletteEntries != nullptr) {
    const unsigned count = std::min<unsigned>(static_cast<unsigned>(paletteCount), maxColors);
    for (unsigned i = 0; i < count; ++i) palette[i] = FromEntry(paletteEntries[i]);
    return count;
  }
  if (reductionMode == 0) {
    const unsigned count = std::min<unsigned>(16, maxColors);
    for (unsigned i = 0; i < count; ++i) palette[i] = FromEntry(kVgaColors[i]);
    return count;
  }
  // The image's own colours are never diffused: they keep their indices.
  if (const unsigned count = ExactColors(image, maxColors, palette, colours); count > 0) {
    *exact = true;
    return colours == nullptr || colours->filled() ? count : 0;  // unfilled: no memory
  }
  // A diffused mapping searches: only an undiffused one looks colours up.
  const bool lookUp = !dither && SetBeatsSearches(maxColors);
  return AdaptivePalette(image, maxColors, palette, refined, lookUp ? colours : nullptr);
}

}  // namespace

short QuantizeImage(const void* source, void* reduced, short depth, short maxColors, short quantizeOption,
                    short reductionMode, short paletteCount, const PALETTEENTRY* paletteEntries, short,
                    ProgressCallback progress, short* continueFlag) {
  if (reduced == nullptr || (depth != 4 && depth != 8)) return 0;
  const unsigned colorsRoom = std::min(1u << depth, static_cast<unsigned>(std::clamp<short>(maxColors, 1, 256)));
  const auto checked = CheckHeldSource(source, {24, true});
  HGLOBAL reducedHandle = GlobalHandle(reduced);
  if (!checked || reducedHandle == nullptr) return 0;
  const BITMAPINFOHEADER& h = checked->header;
  const DibGeometry& g = checked->geometry;
  const auto stride = RowStride(g.width, static_cast<unsigned>(depth));
  if (!stride) return 0;
  const auto needed = CheckedSize(*stride, g.height, kHeaderSize + 4 * colorsRoom);
  if (!needed || *needed > GlobalSize(reducedHandle)) return 0;

  const PixelRows image{checked->pixels(), g.width, g.height, g.stride};
  QuantizeProgress report(progress, g.height, continueFlag);
  // A stop ends the calls, never the picture: whatever is left of the palette
  // and of the mapping is done silently, so that the image is always whole.
  report.Report(34);
  Rgb8 palette[256];
  bool exact = false;
  const bool dither = (quantizeOption & 1) != 0;
  // Without diffusion every pixel keeps its colour's entry: an image of few
  // colours maps each colour once, or not at all when choosing the palette
  // found them (its own colours, or the refinement's exact assignment).
  ColourSet colours;
  const unsigned count = ChoosePalette(image, colorsRoom, reductionMode, paletteCount, paletteEntries,
                                       !report.stopped(), dither, palette, &exact, &colours);
  if (count == 0) return 0;
  const bool diffuse = dither && !exact;
  // The wide mapping takes the pixels that have no set.
  const bool useSet = colours.filled() && (exact || SetBeatsSearches(count));
  const ColourSet* lookup = useSet && colours.HoldsEntries() ? &colours : nullptr;
  // A diffused picture, or any picture through the wide searches, searches
  // for nearly every pixel: in a large one, fine cells (fewer candidates
  // each) repay their fills; a palette of 16 or fewer has few in any cell.
  // A mapping by look-up alone needs no search.
  constexpr std::uint64_t kFineCellsPixels = 1u << 19;
  const bool searchEveryPixel = diffuse || WideMappingAvailable();
  NearestColor nearest;
  if (lookup == nullptr &&
      !nearest.Init(palette, count,
                    searchEveryPixel && count > 16 && std::uint64_t{g.width} * g.height >= kFineCellsPixels)) {
    return 0;
  }
  if (useSet && lookup == nullptr) {
    colours.ForEach([&](std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t& entry) {
      entry = nearest.Find(red, green, blue);
    });
    lookup = &colours;
  }

  auto* block = static_cast<std::uint8_t*>(reduced);
  std::uint8_t* out = block + kHeaderSize + 4 * count;
  const unsigned bits = static_cast<unsigned>(depth);
  const int base = 40;
  std::uint32_t rowsDone = 0;
  if (report.Report(base)) {
    if (diffuse) {
      const auto dithered = MapDithered(image, nearest, palette, count, out, *stride, bits, report, base);
      if (!dithered) return 0;
      rowsDone = *dithered;
    } else {
      rowsDone = MapNearest(image, nearest, lookup, out, *stride, bits, 0, &report, base);
    }
  }
  // The rows below a stop: each pixel its nearest colour, without calls.
  MapNearest(image, nearest, lookup, out, *stride, bits, rowsDone, nullptr, base);

  WriteHeader(block, MakeHeader(g.width, g.height, static_cast<unsigned>(depth), *stride, h.biXPelsPerMeter,
                                h.biYPelsPerMeter, count, count));
  for (unsigned i = 0; i < count; ++i) {
    std::uint8_t* quad = block + kHeaderSize + 4 * i;
    quad[0] = palette[i].b;
    quad[1] = palette[i].g;
    quad[2] = palette[i].r;
    quad[3] = 0;
  }
  return 1;
}

}  // namespace dibload::dib
