// The samples that the PNG reader finishes itself after libpng's plain
// decoding: 16-bit samples and alpha channels of an image with a file gamma.
// libpng would correct them for the display, composite the alpha onto the
// fallback background in linear light, cut 16 bits to 8 and put colour in
// blue-green-red order; here the same steps give the same value for every
// sample, from libpng's own fixed-point gamma arithmetic, with the tables
// kept per thread for the gamma last asked (libpng builds them again for
// every file, which costs more than decoding a small picture).
#pragma once

#include <cstdint>

namespace dibload::readers {

// The decoder's fixed-point gamma unit (1.0) and the arithmetic on it that
// its transformations use, operation for operation.
inline constexpr std::int64_t kGammaUnit = 100000;
inline constexpr std::int64_t kDisplayGamma = 220000;  // 2.2
// The file gamma that the decoder keeps for a gamma given as a double.
std::int64_t FixedGamma(double gamma);
// A gamma within 5 % of 1 changes nothing.
bool GammaSignificant(std::int64_t gamma);
std::int64_t GammaProduct(std::int64_t a, std::int64_t b);     // a x b
std::int64_t GammaReciprocal(std::int64_t a);                   // 1 / a
std::int64_t GammaReciprocal2(std::int64_t a, std::int64_t b);  // 1 / (a x b)
// One 8-bit value through the curve v^(gamma), as the decoder's tables hold it.
std::uint8_t GammaCorrect8(unsigned value, std::int64_t gamma);

// The table that corrects 8-bit samples of a file of gamma `fileGamma` (as
// FixedGamma gives it) for the display, as the decoder makes it, or
// nothing when the correction changes nothing. Kept on each thread for the
// few gammas last asked.
const std::uint8_t* DisplayTable8(std::int64_t fileGamma);

// What the decoder's rows are and what the block's rows become: grey (1
// channel, 2 with alpha) or colour (3, 4 with alpha) samples of 8 or 16
// bits, big-endian, into 8-bit grey or blue-green-red.
struct SampleLayout {
  int channels = 0;
  int bitDepth = 0;
  bool alpha() const { return channels == 2 || channels == 4; }
  bool colour() const { return channels >= 3; }
};

// The layouts taken here, all of an image with a file gamma: those with an
// alpha channel, and 16-bit grey or colour without one (with a tRNS colour
// and a bKGD chunk, the pixels of the tRNS colour are the transparent
// ones).
bool FinishesSamples(int colorType, int bitDepth, bool fileGamma);

// A colour as libpng reads a bKGD or tRNS chunk: samples of the file's depth
// (red, green and blue equal to grey for a grey image, grey 0 for colour).
struct FileColour {
  std::uint16_t red = 0, green = 0, blue = 0, gray = 0;
};

class SampleFinisher {
 public:
  // `fileGamma` as the decoder holds it (FixedGamma); `significantBits` the
  // sBIT chunk's largest colour (or grey) value, 0 when there is none;
  // `background` the bKGD colour (a colour of the file), none for the
  // fallback of the display (mid-grey, grey 16); `transparent` the tRNS
  // colour of an image without alpha, which counts only with a bKGD.
  SampleFinisher(SampleLayout layout, std::int64_t fileGamma, unsigned significantBits,
                 const FileColour* background = nullptr, const FileColour* transparent = nullptr);

  // The pixels of a row of `width` from `first` on, every `step`th (the
  // columns of an interlaced image's pass), from the decoder's samples
  // (pixel x at x's place) into the block's row (likewise).
  void FinishRow(const std::uint8_t* samples, std::uint32_t width, std::uint8_t* row, std::uint32_t first = 0,
                 std::uint32_t step = 1) const;

  // Bytes of one decoded row of `width` pixels.
  std::uint64_t SampleRowBytes(std::uint32_t width) const {
    return std::uint64_t{width} * static_cast<unsigned>(layout_.channels * layout_.bitDepth / 8);
  }

 private:
  // 16-bit samples are looked up by at most their top 11 bits (the
  // decoder's PNG_MAX_GAMMA_8 for samples cut to 8 bits).
  static constexpr unsigned kMaxTable16 = 1u << 11;
  // 8-bit samples with alpha: onto the background in linear light.
  struct Curves8 {
    std::int64_t fileGamma = 0;
    std::uint8_t encode[256];      // file -> display
    std::uint8_t toLinear[256];    // file -> linear
    std::uint8_t fromLinear[256];  // linear -> display
  };
  // 16-bit samples, indexed by their top 16 - shift bits: into the display,
  // cut to 8 bits.
  struct Encode16 {
    std::int64_t fileGamma = 0;
    unsigned shift = 0;
    std::uint8_t table[kMaxTable16];
  };
  // 16-bit samples with alpha: into linear light and from it to the display.
  struct Linear16 {
    std::int64_t fileGamma = 0;
    unsigned shift = 0;
    std::uint16_t toLinear[kMaxTable16];
    std::uint8_t fromLinear[kMaxTable16];  // cut to 8 bits
  };
  SampleLayout layout_;
  // The background as the display shows it (where alpha is 0) and in linear
  // light (to composite onto), colour then grey, at the samples' depth.
  std::uint16_t backgroundShown_[4] = {};
  std::uint16_t backgroundLinear_[4] = {};
  bool transparent_ = false;  // a tRNS colour that counts
  std::uint16_t transparentColour_[3] = {};
  // The image's tables, copied from those kept on the thread when the
  // finisher is made: a load that the caller starts from a progress call
  // (on the same thread, between two rows of this one) may give the kept
  // ones to other gammas while this image still has rows to finish.
  Curves8 curves8_;
  Encode16 encode16_;
  Linear16 linear16_;
  bool hasEncode16_ = false;  // none: 16 bits only cut
  bool hasLinear16_ = false;  // none: no alpha
};

}  // namespace dibload::readers
