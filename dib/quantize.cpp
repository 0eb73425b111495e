#include "dib/quantize.h"

#include <algorithm>
#include <optional>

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
  bool Rows(std::uint32_t done, int base) {
    if (done % every_ != 0 && done != rows_) return !stopped_;
    return Report(base + static_cast<int>((99 - base) * std::uint64_t{done} / rows_));
  }
  bool stopped() const { return stopped_; }

 private:
  ProgressCallback progress_;
  short* continueFlag_;
  std::uint32_t rows_;
  std::uint32_t every_;
  bool stopped_ = false;
};

void PutIndex(std::uint8_t* row, std::uint32_t x, unsigned depth, std::uint8_t index) {
  if (depth == 8) {
    row[x] = index;
  } else {
    row[x / 2] = static_cast<std::uint8_t>(x % 2 ? (row[x / 2] & 0xF0) | index : (row[x / 2] & 0x0F) | index << 4);
  }
}

// Every pixel its nearest entry, from the `from`th row counted from the top
// on; reports to `progress` when given. Returns the rows done from the top:
// all of them, or as far as a stop.
std::uint32_t MapNearest(const PixelRows& image, NearestColor& nearest, std::uint8_t* out, std::uint32_t outStride,
                         unsigned depth, std::uint32_t from, QuantizeProgress* progress, int base) {
  // Top row first, as the dithered mapping goes.
  for (std::uint32_t done = from; done < image.height; ++done) {
    const std::uint32_t y = image.height - 1 - done;
    const std::uint8_t* p = image.Row(y);
    std::uint8_t* row = out + std::size_t{y} * outStride;
    for (std::uint32_t x = 0; x < image.width; ++x, p += 3) {
      PutIndex(row, x, depth, nearest.Find(p[2], p[1], p[0]));
    }
    if (progress != nullptr && !progress->Rows(done + 1, base)) return done + 1;
  }
  return image.height;
}

int ClampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Floyd-Steinberg error diffusion (7/16 ahead, 3/16, 5/16, 1/16 on the row
// below), serpentine, errors kept in sixteenths in two row buffers. Returns
// the rows done from the top (all, or as far as a stop), nothing without
// memory.
std::optional<std::uint32_t> MapDithered(const PixelRows& image, NearestColor& nearest, const Rgb8* palette,
                                         std::uint8_t* out, std::uint32_t outStride, unsigned depth,
                                         QuantizeProgress& progress, int base) {
  const std::size_t span = (std::size_t{image.width} + 2) * 3;
  platform::HeapArray<int> errors(2 * span, true);
  if (!errors) return std::nullopt;
  int* current = errors.get();
  int* below = current + span;
  for (std::uint32_t done = 0; done < image.height; ++done) {
    const std::uint32_t y = image.height - 1 - done;
    const std::uint8_t* p = image.Row(y);
    std::uint8_t* row = out + std::size_t{y} * outStride;
    const bool forward = done % 2 == 0;
    const int step = forward ? 1 : -1;
    std::fill(below, below + span, 0);
    for (std::uint32_t i = 0; i < image.width; ++i) {
      const std::uint32_t x = forward ? i : image.width - 1 - i;
      const std::uint8_t* px = p + 3 * std::size_t{x};
      int* e = current + 3 * (std::size_t{x} + 1);  // one slot of margin on each side
      int* d = below + 3 * (std::size_t{x} + 1);
      const int want[3] = {ClampByte(px[2] + (e[0] + 8) / 16), ClampByte(px[1] + (e[1] + 8) / 16),
                           ClampByte(px[0] + (e[2] + 8) / 16)};
      const std::uint8_t index = nearest.Find(static_cast<unsigned>(want[0]), static_cast<unsigned>(want[1]),
                                              static_cast<unsigned>(want[2]));
      PutIndex(row, x, depth, index);
      const int got[3] = {palette[index].r, palette[index].g, palette[index].b};
      for (int c = 0; c < 3; ++c) {
        const int error = want[c] - got[c];
        e[3 * step + c] += error * 7;
        d[-3 * step + c] += error * 3;
        d[c] += error * 5;
        d[3 * step + c] += error;
      }
    }
    std::swap(current, below);
    if (!progress.Rows(done + 1, base)) return done + 1;
  }
  return image.height;
}

Rgb8 FromEntry(const PALETTEENTRY& e) { return Rgb8{e.peRed, e.peGreen, e.peBlue}; }

// The palette of the reduction: its count, 0 when there is no memory. After
// a stop an adaptive palette is the colour cube's split alone, without the
// passes that refine it.
unsigned ChoosePalette(const PixelRows& image, unsigned maxColors, short reductionMode, short paletteCount,
                       const PALETTEENTRY* paletteEntries, bool refined, Rgb8* palette, bool* exact) {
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
  return AdaptivePalette(image, maxColors, palette, refined);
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
  const unsigned count = ChoosePalette(image, colorsRoom, reductionMode, paletteCount, paletteEntries,
                                       !report.stopped(), palette, &exact);
  if (count == 0) return 0;
  NearestColor nearest;
  if (!nearest.Init(palette, count)) return 0;

  auto* block = static_cast<std::uint8_t*>(reduced);
  std::uint8_t* out = block + kHeaderSize + 4 * count;
  const bool dither = (quantizeOption & 1) != 0 && !exact;
  const unsigned bits = static_cast<unsigned>(depth);
  const int base = 40;
  std::uint32_t rowsDone = 0;
  if (report.Report(base)) {
    if (dither) {
      const auto dithered = MapDithered(image, nearest, palette, out, *stride, bits, report, base);
      if (!dithered) return 0;
      rowsDone = *dithered;
    } else {
      rowsDone = MapNearest(image, nearest, out, *stride, bits, 0, &report, base);
    }
  }
  // The rows below a stop: each pixel its nearest colour, without calls.
  MapNearest(image, nearest, out, *stride, bits, rowsDone, nullptr, base);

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
