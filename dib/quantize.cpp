#include "dib/quantize.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dib/adaptive_palette.h"
#include "dib/color_search.h"
#include "dib/dib_block.h"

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
  for (std::uint32_t x = 0; x + 1 < width; x += 2) row[x / 2] = static_cast<std::uint8_t>(indices[x] << 4 | indices[x + 1]);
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
  // Top row first, as the dithered mapping goes.
  for (std::uint32_t done = from; done < image.height; ++done) {
    const std::uint32_t y = image.height - 1 - done;
    const std::uint8_t* p = image.Row(y);
    std::uint8_t* row = out + std::size_t{y} * outStride;
    if (colours != nullptr) {
      std::uint32_t last = 0xFFFFFFFFu, index = 0;
      for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
        const std::uint32_t key = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
        if (key != last) {  // runs of one colour are common
          last = key;
          index = colours->ValueOf(p[2], p[1], p[0]);
        }
        PutIndex(row, x, depth, static_cast<std::uint8_t>(index));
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

// Sixteenths rounded to the nearest whole, halves away from zero, so that
// errors of either sign are carried alike.
// (Without a branch: a negative e is one less before the shift, which
// floors.) SixteenthsOf is the same on 16-bit lanes.
#if !defined(__SSE2__)
int ClampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
int Sixteenths(int e) { return (e + 8 + (e >> 31)) >> 4; }
#endif

// How much of a pixel's error is passed on, in sixteenths: three quarters
// in flat and gently shaded parts, where banding shows and diffusion hides
// it, falling to an eighth at edges and in fine texture, where the eye needs
// no help and a diffused error only adds noise. `activity` is the pixel's
// largest channel contrast across its neighbours (left with right, above
// with below).
constexpr int DiffusedShare(int activity) {
  constexpr int kFlat = 12, kCalm = 2, kLeast = 2;
  return std::clamp(kFlat - (activity - kCalm) / 2, kLeast, kFlat);
}

// The error that a pixel may receive, in levels a channel: an error that has
// piled up (a colour far outside the palette) is not carried further.
constexpr int kCarriedLimit = 32;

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

// DiffusedShare of every activity, looked up.
struct ShareTable {
  std::uint8_t share[256];
  constexpr ShareTable() : share() {
    for (int a = 0; a < 256; ++a) share[a] = static_cast<std::uint8_t>(DiffusedShare(a));
  }
};
constexpr ShareTable kShares;

// A pixel's share of diffusion, from its channels' contrasts: its activity
// is the largest of them.
inline int ShareOf(const std::uint8_t* contrast) {
  return kShares.share[std::max(contrast[0], std::max(contrast[1], contrast[2]))];
}

// Floyd-Steinberg error diffusion (7/16 ahead, 3/16, 5/16, 1/16 on the row
// below), serpentine, of a share of each pixel's error (DiffusedShare),
// errors kept in sixteenths of a level in two row buffers and rounded alike
// for both signs, so that the picture keeps its brightness.
//
// A pixel's three channels are worked on together, as four 16-bit lanes
// (blue, green, red and a zero, as the pixel lies in memory): every sum
// fits them (an error is at most 255 x 12 sixteenths, and seven times that
// below 2^15), so the picture is the one that separate channels in whole
// ints give. The error rows hold four lanes a pixel, with a pixel of margin
// on each side.
constexpr std::size_t kLanes = 4;

#if defined(__SSE2__)
// Sixteenths of each 16-bit lane (as Sixteenths, the shift by 15 giving the
// lane's sign).
inline __m128i SixteenthsOf(__m128i e) {
  return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(e, _mm_set1_epi16(8)), _mm_srai_epi16(e, 15)), 4);
}
#endif

// A pixel waits for the one before it (its error, then its search), and in
// a serpentine walk a row's first pixel waits for the last of the row
// above: one chain through the whole image, which leaves the processor
// idle while each search waits for the last. So the image is cut into bands
// of rows, one above the other, each diffused on its own (the first row of
// a band receives no error from above), and a row of every band is walked
// at once, one pixel of each in turn, so that the bands' chains overlap. The
// top band is the picture that a single chain gives.
//
// The rows of the bands lie side by side in each buffer, `width` (pixels,
// indices; three times that for the contrasts) or `span` (errors) apart.
// (Not inlined: the walk keeps its chains' state in registers of its own.)
template <unsigned kBands>
[[gnu::noinline]] void DiffuseRows(NearestColor& nearest, const std::uint32_t* pixels, const std::uint32_t* colours,
                                   const std::uint8_t* contrast, const std::int16_t* current, std::int16_t* below,
                                   std::uint8_t* indices, std::uint32_t width, std::size_t span, bool forward) {
  const int step = forward ? 1 : -1;
  std::uint32_t lastKey[kBands];  // runs of one colour are common
  std::uint8_t index[kBands];
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i limit = _mm_set1_epi16(kCarriedLimit);
  const __m128i negativeLimit = _mm_set1_epi16(-kCarriedLimit);
  // The error passed ahead (7/16) stays in a register: the next pixel needs
  // it at once, and memory would put a store and a load in the chain.
  __m128i ahead[kBands];
  for (unsigned k = 0; k < kBands; ++k) {
    lastKey[k] = 0xFFFFFFFFu;
    index[k] = 0;
    ahead[k] = zero;
  }
  const auto load = [](const std::int16_t* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
  const auto store = [](std::int16_t* at, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), v); };
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint32_t column = forward ? i : width - 1 - i;
#if defined(__GNUC__)
#pragma GCC unroll 4
#endif
    for (unsigned k = 0; k < kBands; ++k) {
      const std::size_t x = column + std::size_t{k} * width;
      const std::size_t at = kLanes * (std::size_t{column} + 1) + k * span;
      __m128i carried = SixteenthsOf(_mm_add_epi16(load(current + at), ahead[k]));
      carried = _mm_min_epi16(_mm_max_epi16(carried, negativeLimit), limit);
      const __m128i pixel = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(pixels[x])), zero);
      // Saturated to bytes: each channel clamped to 0..255, the fourth stays 0.
      const __m128i wantBytes = _mm_packus_epi16(_mm_add_epi16(pixel, carried), zero);
      const auto key = static_cast<std::uint32_t>(_mm_cvtsi128_si32(wantBytes));
      if (key != lastKey[k]) {
        lastKey[k] = key;
        index[k] = nearest.Search(key >> 16, key >> 8 & 0xFF, key & 0xFF);
      }
      indices[x] = index[k];
      const std::uint32_t got = colours[index[k]];
      if (got == key) {  // flat parts: nothing to pass on
        ahead[k] = zero;
        continue;
      }
      const __m128i difference = _mm_sub_epi16(_mm_unpacklo_epi8(wantBytes, zero),
                                               _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(got)), zero));
      const __m128i error = _mm_mullo_epi16(difference, _mm_set1_epi16(static_cast<short>(ShareOf(contrast + 3 * x))));
      ahead[k] = SixteenthsOf(_mm_mullo_epi16(error, _mm_set1_epi16(7)));
      std::int16_t* d = below + at;
      std::int16_t* behind = d - kLanes * step;
      std::int16_t* beyond = d + kLanes * step;
      store(behind, _mm_add_epi16(load(behind), SixteenthsOf(_mm_mullo_epi16(error, _mm_set1_epi16(3)))));
      store(d, _mm_add_epi16(load(d), SixteenthsOf(_mm_mullo_epi16(error, _mm_set1_epi16(5)))));
      store(beyond, _mm_add_epi16(load(beyond), SixteenthsOf(error)));
    }
  }
#else
  int ahead[kBands][3] = {};
  for (unsigned k = 0; k < kBands; ++k) {
    lastKey[k] = 0xFFFFFFFFu;
    index[k] = 0;
  }
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::uint32_t column = forward ? i : width - 1 - i;
    for (unsigned k = 0; k < kBands; ++k) {
      const std::size_t x = column + std::size_t{k} * width;
      const std::size_t at = kLanes * (std::size_t{column} + 1) + k * span;
      std::uint32_t key = 0;
      int want[3];
      for (int c = 0; c < 3; ++c) {
        const int level = static_cast<int>(pixels[x] >> (8 * c) & 0xFF);
        want[c] =
            ClampByte(level + std::clamp(Sixteenths(current[at + c] + ahead[k][c]), -kCarriedLimit, kCarriedLimit));
        key |= static_cast<std::uint32_t>(want[c]) << (8 * c);
      }
      if (key != lastKey[k]) {
        lastKey[k] = key;
        index[k] = nearest.Search(key >> 16, key >> 8 & 0xFF, key & 0xFF);
      }
      indices[x] = index[k];
      const std::uint32_t got = colours[index[k]];
      if (got == key) {
        ahead[k][0] = ahead[k][1] = ahead[k][2] = 0;
        continue;
      }
      std::int16_t* d = below + at;
      const std::ptrdiff_t side = static_cast<std::ptrdiff_t>(kLanes) * step;
      for (int c = 0; c < 3; ++c) {
        const int error = (want[c] - static_cast<int>(got >> (8 * c) & 0xFF)) * ShareOf(contrast + 3 * x);
        ahead[k][c] = Sixteenths(error * 7);
        d[-side + c] = static_cast<std::int16_t>(d[-side + c] + Sixteenths(error * 3));
        d[c] = static_cast<std::int16_t>(d[c] + Sixteenths(error * 5));
        d[side + c] = static_cast<std::int16_t>(d[side + c] + Sixteenths(error));
      }
    }
  }
#endif
}

// Bands of at least this many rows; an image of fewer is one band.
constexpr std::uint32_t kLeastBandRows = 32;
constexpr unsigned kMostBands = 4;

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
  const std::size_t width = image.width;
  const std::size_t span = (width + 2) * kLanes;
  platform::HeapArray<std::int16_t> errors(2 * span * bands, true);
  platform::HeapArray<std::uint8_t> indices(width * bands), contrast(3 * width * bands);
  platform::HeapArray<std::uint32_t> pixels(width * bands);
  if (!errors || !indices || !contrast || !pixels) return std::nullopt;
  std::uint32_t colours[256];
  for (unsigned i = 0; i < count; ++i) {
    colours[i] = std::uint32_t{palette[i].r} << 16 | std::uint32_t{palette[i].g} << 8 | palette[i].b;
  }
  std::int16_t* current = errors.get();
  std::int16_t* below = current + span * bands;
  std::uint32_t reported = 0;
  for (std::uint32_t n = 0; n < bandRows; ++n) {
    unsigned active = 0;  // only the last band can be shorter
    while (active < bands && active * bandRows + n < image.height) ++active;
    if (active == 0) break;  // a single band of an odd number of rows
    std::fill(below, below + span * bands, std::int16_t{0});
    for (unsigned k = 0; k < active; ++k) {
      const std::uint32_t y = image.height - 1 - (k * bandRows + n);
      const std::uint8_t* p = image.Row(y);
      const std::uint8_t* up = image.Row(y + 1 < image.height ? y + 1 : y);
      const std::uint8_t* down = image.Row(y > 0 ? y - 1 : y);
      // Apart from the chains of errors, so that they cost them nothing.
      RowContrast(up, p, down, image.width, contrast.get() + 3 * width * k);
      std::uint32_t* own = pixels.get() + width * k;
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* px = p + 3 * x;
        own[x] = std::uint32_t{px[2]} << 16 | std::uint32_t{px[1]} << 8 | px[0];
      }
    }
    const bool forward = n % 2 == 0;
    const auto walk = [&](auto rows) {
      DiffuseRows<decltype(rows)::value>(nearest, pixels.get(), colours, contrast.get(), current, below, indices.get(),
                                         image.width, span, forward);
    };
    switch (active) {
      case 4: walk(std::integral_constant<unsigned, 4>{}); break;
      case 3: walk(std::integral_constant<unsigned, 3>{}); break;
      case 2: walk(std::integral_constant<unsigned, 2>{}); break;
      default: walk(std::integral_constant<unsigned, 1>{}); break;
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

// The palette of the reduction: its count, 0 when there is no memory. After
// a stop an adaptive palette is the colour cube's split alone, without the
// passes that refine it.
unsigned ChoosePalette(const PixelRows& image, unsigned maxColors, short reductionMode, short paletteCount,
                       const PALETTEENTRY* paletteEntries, bool refined, Rgb8* palette, bool* exact,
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
  if (const unsigned count = ExactColors(image, maxColors, palette); count > 0) {
    *exact = true;
    return count;
  }
  return AdaptivePalette(image, maxColors, palette, refined, colours);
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
  // colours maps each colour once.
  ColourSet colours;
  const unsigned count = ChoosePalette(image, colorsRoom, reductionMode, paletteCount, paletteEntries,
                                       !report.stopped(), palette, &exact, dither ? nullptr : &colours);
  if (count == 0) return 0;
  NearestColor nearest;
  if (!nearest.Init(palette, count)) return 0;
  const ColourSet* lookup = nullptr;
  if (colours.filled()) {
    colours.ForEach([&](std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t& entry) {
      entry = nearest.Find(red, green, blue);
    });
    lookup = &colours;
  }

  auto* block = static_cast<std::uint8_t*>(reduced);
  std::uint8_t* out = block + kHeaderSize + 4 * count;
  const bool diffuse = dither && !exact;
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
