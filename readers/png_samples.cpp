#include "readers/png_samples.h"

#include <png.h>

#include <cmath>

namespace dibload::readers {
namespace {

constexpr std::int64_t kGammaThreshold = 5000;
// The decoder keeps this many significant bits of a 16-bit sample that will
// be cut to 8 (its PNG_MAX_GAMMA_8).
constexpr unsigned kKeptBitsFor8 = 11;

// The fallback background of a load (a colour of the display): mid-grey for
// colour, 16 for grey; a 16-bit image takes them scaled by 257.
constexpr unsigned kColourBackground = 128;
constexpr unsigned kGreyBackground = 16;

std::uint16_t GammaCorrect16(unsigned value, std::int64_t gamma) {
  if (value > 0 && value < 65535) {
    return static_cast<std::uint16_t>(
        std::floor(65535 * std::pow(static_cast<std::int32_t>(value) / 65535., static_cast<double>(gamma) * .00001) + .5));
  }
  return static_cast<std::uint16_t>(value);
}

void Build8(std::uint8_t* table, std::int64_t gamma) {
  for (unsigned i = 0; i < 256; ++i) table[i] = GammaSignificant(gamma) ? GammaCorrect8(i, gamma) : static_cast<std::uint8_t>(i);
}

// The decoder's table of 16-bit values for the samples that keep their top
// 16 - shift bits, indexed by those bits.
template <class Out, class Convert>
void Build16(Out* table, unsigned shift, std::int64_t gamma, Convert convert) {
  const unsigned count = 1u << (16 - shift);
  const double fmax = 1.0 / ((std::int32_t{1} << (16 - shift)) - 1);
  const unsigned max = (1u << (16 - shift)) - 1;
  const unsigned maxBy2 = 1u << (15 - shift);
  for (unsigned ig = 0; ig < count; ++ig) {
    std::uint32_t v;
    if (GammaSignificant(gamma)) {
      v = static_cast<std::uint32_t>(std::floor(65535. * std::pow(ig * fmax, static_cast<double>(gamma) * .00001) + .5));
    } else {
      v = shift != 0 ? (ig * 65535u + maxBy2) / max : ig;
    }
    table[ig] = convert(static_cast<std::uint16_t>(v));
  }
}

// The decoder's table for 16-bit samples that end in 8 bits: the 8-bit
// output whose range each input falls in (gamma the inverse of the curve).
void Build16To8(std::uint8_t* table, unsigned shift, std::int64_t gamma) {
  const unsigned count = 1u << (16 - shift);
  const std::uint32_t max = (1u << (16 - shift)) - 1;
  std::uint32_t last = 0;
  for (unsigned i = 0; i < 255; ++i) {
    const auto out = static_cast<std::uint16_t>(i * 257u);
    std::uint32_t bound = GammaCorrect16(out + 128u, gamma);
    bound = (bound * max + 32768u) / 65535u + 1u;
    for (; last < bound && last < count; ++last) table[last] = static_cast<std::uint8_t>(out >> 8);
  }
  for (; last < count; ++last) table[last] = 255;
}

std::uint8_t Composite8(unsigned fg, unsigned alpha, unsigned bg) {
  const auto temp = static_cast<std::uint16_t>(fg * alpha + bg * (255 - alpha) + 128);
  return static_cast<std::uint8_t>(((temp + (temp >> 8)) >> 8) & 0xFF);
}

std::uint16_t Composite16(std::uint32_t fg, std::uint32_t alpha, std::uint32_t bg) {
  const std::uint32_t temp = fg * alpha + bg * (65535 - alpha) + 32768;
  return static_cast<std::uint16_t>(0xFFFF & ((temp + (temp >> 16)) >> 16));
}

// Tables kept on each thread, the least recently used given up for a new
// one: a batch of files shares a few gammas.
template <class T, int N>
class KeptTables {
 public:
  template <class Matches, class Fill>
  const T& Find(Matches matches, Fill fill) {
    int oldest = 0;
    for (int i = 0; i < N; ++i) {
      if (used_[i] != 0 && matches(entries_[i])) {
        used_[i] = ++clock_;
        return entries_[i];
      }
      if (used_[i] < used_[oldest]) oldest = i;
    }
    fill(entries_[oldest]);
    used_[oldest] = ++clock_;
    return entries_[oldest];
  }

 private:
  T entries_[N];
  std::uint64_t used_[N] = {};
  std::uint64_t clock_ = 0;
};

}  // namespace

std::int64_t FixedGamma(double gamma) {
  if (gamma > 0 && gamma < 128) gamma *= static_cast<double>(kGammaUnit);
  return static_cast<std::int64_t>(std::floor(gamma + .5));
}

bool GammaSignificant(std::int64_t gamma) {
  return gamma < kGammaUnit - kGammaThreshold || gamma > kGammaUnit + kGammaThreshold;
}

std::int64_t GammaProduct(std::int64_t a, std::int64_t b) {
  double r = static_cast<double>(a) * 1E-5;
  r *= static_cast<double>(b);
  return static_cast<std::int64_t>(std::floor(r + .5));
}

std::int64_t GammaReciprocal(std::int64_t a) {
  return static_cast<std::int64_t>(std::floor(1E10 / static_cast<double>(a) + .5));
}

std::int64_t GammaReciprocal2(std::int64_t a, std::int64_t b) {
  double r = 1E15 / static_cast<double>(a);
  r /= static_cast<double>(b);
  return static_cast<std::int64_t>(std::floor(r + .5));
}

std::uint8_t GammaCorrect8(unsigned value, std::int64_t gamma) {
  if (value > 0 && value < 255) {
    return static_cast<std::uint8_t>(
        std::floor(255 * std::pow(static_cast<int>(value) / 255., static_cast<double>(gamma) * .00001) + .5));
  }
  return static_cast<std::uint8_t>(value & 0xFF);
}

const std::uint8_t* DisplayTable8(std::int64_t fileGamma) {
  if (fileGamma <= 0 || !GammaSignificant(GammaProduct(fileGamma, kDisplayGamma))) return nullptr;
  struct Table {
    std::int64_t fileGamma = 0;
    std::uint8_t values[256];
  };
  thread_local KeptTables<Table, 8> kept;
  return kept
      .Find([fileGamma](const Table& t) { return t.fileGamma == fileGamma; },
            [fileGamma](Table& t) {
              Build8(t.values, GammaReciprocal2(fileGamma, kDisplayGamma));
              t.fileGamma = fileGamma;
            })
      .values;
}

bool FinishesSamples(int colorType, int bitDepth, bool fileGamma) {
  if (!fileGamma) return false;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return bitDepth == 8 || bitDepth == 16;
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_RGB:
      return bitDepth == 16;
    default:
      return false;
  }
}

SampleFinisher::SampleFinisher(SampleLayout layout, std::int64_t fileGamma, unsigned significantBits,
                               const FileColour* background, const FileColour* transparent)
    : layout_(layout) {
  static_assert(kMaxTable16 == 1u << kKeptBitsFor8);
  const bool sixteen = layout.bitDepth == 16;
  transparent_ = !layout.alpha() && transparent != nullptr && background != nullptr;
  if (transparent_) {
    transparentColour_[0] = layout.colour() ? transparent->red : transparent->gray;
    transparentColour_[1] = transparent->green;
    transparentColour_[2] = transparent->blue;
  }
  // The background, as the decoder prepares it: a bKGD colour is of the
  // file (to linear light by the file's gamma, to the display by the file's
  // and the display's); the fallback is of the display, scaled to 16 bits
  // for a 16-bit image (to linear light by the display's gamma).
  FileColour raw;
  std::int64_t toLinear = kDisplayGamma, toShown = kGammaUnit;
  if (background != nullptr) {
    raw = *background;
    toLinear = GammaReciprocal(fileGamma);
    toShown = GammaReciprocal2(fileGamma, kDisplayGamma);
  } else {
    const unsigned scale = sixteen ? 257 : 1;
    raw.red = raw.green = raw.blue = static_cast<std::uint16_t>(kColourBackground * scale);
    raw.gray = static_cast<std::uint16_t>(kGreyBackground * scale);
  }
  const auto correct = [sixteen](unsigned value, std::int64_t gamma) -> std::uint16_t {
    if (!GammaSignificant(gamma)) return static_cast<std::uint16_t>(value);
    return sixteen ? GammaCorrect16(value, gamma) : GammaCorrect8(value, gamma);
  };
  backgroundLinear_[3] = correct(raw.gray, toLinear);
  backgroundShown_[3] = correct(raw.gray, toShown);
  if (raw.red != raw.green || raw.red != raw.blue || raw.red != raw.gray) {
    const std::uint16_t rgb[3] = {raw.red, raw.green, raw.blue};
    for (int k = 0; k < 3; ++k) {
      backgroundLinear_[k] = correct(rgb[k], toLinear);
      backgroundShown_[k] = correct(rgb[k], toShown);
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      backgroundLinear_[k] = backgroundLinear_[3];
      backgroundShown_[k] = backgroundShown_[3];
    }
  }
  // Grey images take the grey background in their one channel.
  if (!layout.colour()) {
    backgroundLinear_[0] = backgroundLinear_[3];
    backgroundShown_[0] = backgroundShown_[3];
  }
  if (sixteen) {
    // Shown after the cut to 8 bits.
    for (std::uint16_t& v : backgroundShown_) v = static_cast<std::uint16_t>(v >> 8);
  }
  if (layout.bitDepth == 8) {
    thread_local KeptTables<Curves8, 4> kept;
    curves8_ = kept.Find([fileGamma](const Curves8& c) { return c.fileGamma == fileGamma; },
                         [fileGamma](Curves8& c) {
                           Build8(c.encode, GammaReciprocal2(fileGamma, kDisplayGamma));
                           Build8(c.toLinear, GammaReciprocal(fileGamma));
                           Build8(c.fromLinear, GammaReciprocal(kDisplayGamma));
                           c.fileGamma = fileGamma;
                         });
    return;
  }
  // Without alpha the decoder corrects only a gamma that changes something,
  // and else cuts the samples alone.
  const bool composite = layout.alpha() || transparent_;
  if (!composite && !GammaSignificant(GammaProduct(fileGamma, kDisplayGamma))) return;
  unsigned shift = significantBits > 0 && significantBits < 16 ? 16 - significantBits : 0;
  if (shift < 16 - kKeptBitsFor8) shift = 16 - kKeptBitsFor8;
  if (shift > 8) shift = 8;
  const auto same = [fileGamma, shift](const auto& t) { return t.fileGamma == fileGamma && t.shift == shift; };
  thread_local KeptTables<Encode16, 8> encodes;
  hasEncode16_ = true;
  encode16_ = encodes.Find(same, [fileGamma, shift](Encode16& t) {
    Build16To8(t.table, shift, GammaProduct(fileGamma, kDisplayGamma));
    t.fileGamma = fileGamma;
    t.shift = shift;
  });
  if (!layout.alpha()) return;  // a tRNS colour is transparent or opaque: no mixing
  thread_local KeptTables<Linear16, 2> linears;
  hasLinear16_ = true;
  linear16_ = linears.Find(same, [fileGamma, shift](Linear16& t) {
    Build16(t.toLinear, shift, GammaReciprocal(fileGamma), [](std::uint16_t v) { return v; });
    Build16(t.fromLinear, shift, GammaReciprocal(kDisplayGamma),
            [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); });
    t.fileGamma = fileGamma;
    t.shift = shift;
  });
}

void SampleFinisher::FinishRow(const std::uint8_t* s, std::uint32_t width, std::uint8_t* row, std::uint32_t first,
                               std::uint32_t step) const {
  const int colours = layout_.colour() ? 3 : 1;
  const int channels = layout_.channels;
  if (first >= width) return;
  const std::size_t pixelBytes = static_cast<std::size_t>(channels * layout_.bitDepth / 8);
  s += first * pixelBytes;
  row += std::size_t{first} * colours;
  // Pixels to finish, and the steps between them in the samples and the row.
  width = (width - first + step - 1) / step;
  const std::size_t in = std::size_t{step - 1} * pixelBytes;
  const std::size_t out = std::size_t{step - 1} * colours;
  // Colour comes out blue-green-red: the sample k of a pixel goes to byte
  // colours - 1 - k.
  if (layout_.bitDepth == 8) {
    const Curves8& c = curves8_;
    for (std::uint32_t x = 0; x < width; ++x, s += channels + in, row += colours + out) {
      const unsigned a = s[channels - 1];
      if (a == 255) {
        for (int k = 0; k < colours; ++k) row[colours - 1 - k] = c.encode[s[k]];
      } else if (a == 0) {
        for (int k = 0; k < colours; ++k) row[colours - 1 - k] = static_cast<std::uint8_t>(backgroundShown_[k]);
      } else {
        for (int k = 0; k < colours; ++k) {
          row[colours - 1 - k] = c.fromLinear[Composite8(c.toLinear[s[k]], a, backgroundLinear_[k])];
        }
      }
    }
    return;
  }
  const auto sample = [&s](int i) { return static_cast<unsigned>(s[2 * i] << 8 | s[2 * i + 1]); };
  if (!hasEncode16_) {
    for (std::uint32_t x = 0; x < width; ++x, s += 2 * channels + in, row += colours + out) {
      for (int k = 0; k < colours; ++k) row[colours - 1 - k] = s[2 * k];
    }
    return;
  }
  const std::uint8_t* encode = encode16_.table;
  const unsigned shift = encode16_.shift;
  if (!hasLinear16_) {
    for (std::uint32_t x = 0; x < width; ++x, s += 2 * channels + in, row += colours + out) {
      bool shown = !transparent_;
      for (int k = 0; k < colours && !shown; ++k) shown = sample(k) != transparentColour_[k];
      for (int k = 0; k < colours; ++k) {
        row[colours - 1 - k] = shown ? encode[sample(k) >> shift] : static_cast<std::uint8_t>(backgroundShown_[k]);
      }
    }
    return;
  }
  const Linear16& c = linear16_;
  for (std::uint32_t x = 0; x < width; ++x, s += 2 * channels + in, row += colours + out) {
    const unsigned a = sample(channels - 1);
    if (a == 65535) {
      for (int k = 0; k < colours; ++k) row[colours - 1 - k] = encode[sample(k) >> shift];
    } else if (a == 0) {
      for (int k = 0; k < colours; ++k) row[colours - 1 - k] = static_cast<std::uint8_t>(backgroundShown_[k]);
    } else {
      for (int k = 0; k < colours; ++k) {
        const std::uint16_t w = Composite16(c.toLinear[sample(k) >> shift], a, backgroundLinear_[k]);
        row[colours - 1 - k] = c.fromLinear[w >> shift];
      }
    }
  }
}

}  // namespace dibload::readers
