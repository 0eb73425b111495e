// The copying dither as a wavefront, written once for every register width:
// each byte lane of a register is one row of a band (as many rows as the
// register has bytes), and at step s lane k decides the pixel x = s - k of its
// row. A pixel needs from the row above only the shares of the pixels up to
// its own column (the diagonal one of x - 1, decided two steps before, and the
// straight one of x, decided one step before), so the rows' chains run side by
// side and a step is a few dozen vector instructions for a whole band column.
//
// Every value is kept as v - 128 in a signed byte and every share (at most
// 95 either way) as a signed byte: the saturating addition of signed bytes
// then clamps to 0 and 255 exactly, one instruction for each add and clamp,
// in the order of the in-place dither (diagonal, straight, from the left).
// The luminance is summed in 16 bits; the shares of an error of size a
// (16 h + l) are 6 h + 3 l / 8 and a / 4, the first read from tables.
//
// A band reads its rows sixteen pixels at a time (row k from x - k), turned
// into sixteen steps' lanes by byte transposes; each step's decisions are one
// bit a lane, turned back into each row's bits. The first row of a band takes
// its shares from the row above (the last row of the band before), which the
// band before left in six rows of shares: those are all the work memory.
//
// What differs with the width is in a `Lanes` type of the kernel's own file
// (its registers, the decision and the shares, moving lanes, reading the
// decisions back), which includes this one after turning its instruction set
// on. Everything here has internal linkage, so that each kernel has its own
// copy, compiled for its own processor, and none can stand in for another's.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "dib/dither_wavefront_kernels.h"

namespace dibload::dib {
namespace {  // one copy in each kernel's file, each for its own instructions

constexpr unsigned kSteps = 16;  // steps read and written at a time

constexpr std::int64_t kPrefetchPixels = 256;

// The 24-bit pixels x0 to x0 + 15 of a row (3 x 16 bytes): Inside, where
// the row has them all (in place); Edge, where it does not (in `scratch`, the
// pixels outside the row black).
struct Rows24 {
  const std::uint8_t* pixels;
  std::uint32_t stride;
  std::uint32_t width;

  const std::uint8_t* Row(std::uint32_t y) const { return pixels + std::size_t{y} * stride; }
  const std::uint8_t* Inside(const std::uint8_t* row, std::int64_t x0, std::uint8_t*) const {
    // A band reads its rows side by side, more than the processor follows on
    // its own: each row is fetched ahead of its reads.
    _mm_prefetch(reinterpret_cast<const char*>(row + 3 * (x0 + kPrefetchPixels)), _MM_HINT_T0);
    return row + 3 * x0;
  }
  const std::uint8_t* Edge(const std::uint8_t* row, std::int64_t x0, std::uint8_t* scratch) const {
    std::memset(scratch, 0, 3 * kSteps);
    const std::int64_t from = x0 < 0 ? 0 : x0;
    const std::int64_t to = x0 + kSteps < width ? x0 + kSteps : std::int64_t{width};
    if (from < to) std::memcpy(scratch + 3 * (from - x0), row + 3 * from, static_cast<std::size_t>(3 * (to - from)));
    return scratch;
  }
};

// The same from 4- or 8-bit indices and their colours (four bytes each, the
// fourth 0: each one written over the next one's first byte).
struct RowsIndexed {
  const std::uint8_t* pixels;
  std::uint32_t stride;
  std::uint32_t width;
  unsigned bits;
  const std::uint32_t* colors;
  const std::uint8_t (*pairs)[8];  // 4 bits: both pixels of each byte, 3 bytes each

  unsigned Index(const std::uint8_t* row, std::int64_t x) const {
    if (bits == 8) return row[x];
    return (row[x >> 1] >> (x & 1 ? 0 : 4)) & 0x0F;
  }
  const std::uint8_t* Row(std::uint32_t y) const { return pixels + std::size_t{y} * stride; }
  const std::uint8_t* Inside(const std::uint8_t* row, std::int64_t x0, std::uint8_t* scratch) const {
    _mm_prefetch(reinterpret_cast<const char*>(row + (x0 + kPrefetchPixels) * bits / 8), _MM_HINT_T0);
    if (bits == 8) {
      for (unsigned i = 0; i < kSteps; ++i) std::memcpy(scratch + 3 * i, &colors[row[x0 + i]], 4);
      return scratch;
    }
    // Whole bytes two pixels at a time (eight bytes written, six kept), the
    // odd pixel at either end alone.
    const std::uint8_t* in = row + (x0 >> 1);
    std::uint8_t* at = scratch;
    unsigned left = kSteps;
    if (x0 & 1) {
      std::memcpy(at, &colors[*in++ & 0x0F], 4);
      at += 3;
      --left;
    }
    for (; left >= 2; left -= 2, at += 6) std::memcpy(at, pairs[*in++], 8);
    if (left != 0) std::memcpy(at, &colors[*in >> 4], 4);
    return scratch;
  }
  const std::uint8_t* Edge(const std::uint8_t* row, std::int64_t x0, std::uint8_t* scratch) const {
    for (unsigned i = 0; i < kSteps; ++i) {
      const std::int64_t x = x0 + i;
      const std::uint32_t color = x >= 0 && x < width ? colors[Index(row, x)] : 0;
      std::memcpy(scratch + 3 * i, &color, 4);
    }
    return scratch;
  }
};
constexpr std::size_t kScratchBytes = 64;  // 3 x 16, the last colour's fourth byte, and room to spare

// Transposes 16 x 16 matrices of bytes, one in each 128-bit part of the
// registers: four rounds of interleaving row i with row i + 8, each rotating
// the bits of (row, column) by one.
template <class Lanes>
inline void Transpose(typename Lanes::Vector (&r)[16]) {
  for (int round = 0; round < 4; ++round) {
    typename Lanes::Vector t[16];
    for (int i = 0; i < 8; ++i) {
      t[2 * i] = Lanes::InterleaveLow(r[i], r[i + 8]);
      t[2 * i + 1] = Lanes::InterleaveHigh(r[i], r[i + 8]);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
  }
}

// What a band carries from one step to the next, for blue, green and red:
// each lane's share straight down (also its share to the right) of its last
// pixel, and its diagonal shares of its last two.
template <class Lanes>
struct Carried {
  typename Lanes::Vector straight[3];
  typename Lanes::Vector diagonal1[3];
  typename Lanes::Vector diagonal2[3];
};

#define DIBLOAD_STEP_INLINE inline __attribute__((always_inline))

// A channel's value once its shares from above and from the left are added.
template <class Lanes>
DIBLOAD_STEP_INLINE typename Lanes::Vector Value(const Carried<Lanes>& carried, int c, const std::uint8_t* column,
                                                 const std::int8_t* straightAbove, const std::int8_t* diagonalAbove) {
  const auto source = Lanes::Load(column);
  const auto diagonal = Lanes::FromLaneAbove(carried.diagonal2[c], diagonalAbove);
  const auto straight = Lanes::FromLaneAbove(carried.straight[c], straightAbove);
  return Lanes::AddSaturated(Lanes::AddSaturated(Lanes::AddSaturated(source, diagonal), straight), carried.straight[c]);
}

// A channel's shares of its error, whose size is the value with its top bit
// (black) or its other seven (white) flipped, the sign the decision's. With
// kKeepShares, the last lane's are written at `below[c][x]` and
// `below[3 + c][x]` too: the band's last row's, pixel x.
template <class Lanes, bool kKeepShares>
DIBLOAD_STEP_INLINE void Spread(Carried<Lanes>& carried, int c, typename Lanes::Vector value,
                                const typename Lanes::Decision& decision, std::int8_t* const* below, std::int64_t x) {
  typename Lanes::Vector straight, diagonal;
  Lanes::Shares(Lanes::Xor(value, decision.size), decision, &straight, &diagonal);
  carried.diagonal2[c] = carried.diagonal1[c];
  carried.diagonal1[c] = diagonal;
  carried.straight[c] = straight;
  if (kKeepShares) {
    below[c][x] = Lanes::LastLane(straight);
    below[3 + c][x] = Lanes::LastLane(diagonal);
  }
}

// One step of a band: the lanes' inputs (v - 128, a register's bytes a
// channel at `columns`) decided, the black ones' bits returned; their shares
// left in `carried`. Lane 0 reads the row above's shares at `above[c][s]`
// (straight) and `above[3 + c][s - 1]` (diagonal); with kKeepShares, the last
// lane's shares of its pixel s - (kLanes - 1) go into the same rows, behind
// what lane 0 reads, for the next band.
template <class Lanes, bool kKeepShares>
DIBLOAD_STEP_INLINE typename Lanes::Mask Step(Carried<Lanes>& carried, const std::uint8_t (*columns)[Lanes::kLanes],
                                              std::int8_t* const* above, std::int64_t s) {
  const auto blue = Value(carried, 0, columns[0], above[0] + s - 15, above[3] + s - 16);
  const auto green = Value(carried, 1, columns[1], above[1] + s - 15, above[4] + s - 16);
  const auto red = Value(carried, 2, columns[2], above[2] + s - 15, above[5] + s - 16);
  const typename Lanes::Decision decision = Lanes::Decide(blue, green, red);
  const std::int64_t x = s - (Lanes::kLanes - 1);
  Spread<Lanes, kKeepShares>(carried, 0, blue, decision, above, x);
  Spread<Lanes, kKeepShares>(carried, 1, green, decision, above, x);
  Spread<Lanes, kKeepShares>(carried, 2, red, decision, above, x);
  return decision.black;
}

// The bits of pixels 16 p to 16 p + 15 of a row, the first pixel in the top
// bit of `word`, the bytes past the row's `bytes` left alone.
inline void PutBits(std::uint8_t* row, std::uint32_t bytes, std::int64_t p, std::uint32_t word) {
  if (p < 0) return;
  const std::uint64_t at = 2 * static_cast<std::uint64_t>(p);
  if (at < bytes) row[at] = static_cast<std::uint8_t>(word >> 8);
  if (at + 1 < bytes) row[at + 1] = static_cast<std::uint8_t>(word);
}

// A chunk's decisions (`words`: each lane's sixteen, the first step in the
// top bit, 1 for black) into the rows' bits. `recent` keeps each row's latest
// two words of white bits, the later one low: row k = 16 g + r decides its
// pixels 16 p to 16 p + 15 at steps 16 (p + g) + r to 16 (p + g + 1) + r - 1,
// so once chunk p + g + 1 is done, their word is these two's 16 bits from
// bit 16 - r up.
template <unsigned kLanes>
inline void PutWords(std::uint32_t (&recent)[kLanes], const std::uint16_t (&words)[kLanes],
                     std::uint8_t* const (&outRow)[kLanes], unsigned count, std::uint32_t rowBytes, std::int64_t chunk) {
  std::uint8_t bytes[kLanes][2];  // each row's word, its first pixels' byte first
  for (unsigned k = 0; k < kLanes; ++k) {
    recent[k] = recent[k] << 16 | (~words[k] & 0xFFFFu);
    const std::uint32_t word = recent[k] >> (16 - k % 16);
    bytes[k][0] = static_cast<std::uint8_t>(word >> 8);
    bytes[k][1] = static_cast<std::uint8_t>(word);
  }
  for (unsigned g = 0; g < kLanes / 16 && 16 * g < count; ++g) {
    const std::int64_t p = chunk - g - 1;
    const unsigned end = count < 16 * (g + 1) ? count : 16 * (g + 1);
    if (p >= 0 && 2 * static_cast<std::uint64_t>(p) + 2 <= rowBytes) {
      for (unsigned k = 16 * g; k < end; ++k) std::memcpy(outRow[k] + 2 * p, bytes[k], 2);
    } else {
      for (unsigned k = 16 * g; k < end; ++k) PutBits(outRow[k], rowBytes, p, std::uint32_t{bytes[k][0]} << 8 | bytes[k][1]);
    }
  }
}

// A band of `count` rows (1 to Lanes::kLanes) from image row `y0`, its bits
// into `out`; `shares` holds the row above's shares on entry and, with
// `below`, the band's last row's on return.
template <class Lanes, class Rows>
void DitherBand(const Rows& rows, std::uint32_t y0, unsigned count, std::uint32_t width, std::int8_t* shares,
                bool below, std::uint8_t* out, std::uint32_t outStride) {
  using Vector = typename Lanes::Vector;
  constexpr unsigned kLanes = Lanes::kLanes;
  static_assert(kLanes % 16 == 0 && kLanes <= kWavefrontLead && kLanes + kSteps <= kWavefrontTrail);
  const std::size_t length = WavefrontShareRowLength(width);
  std::int8_t* above[kWavefrontShareRows];  // straight, then diagonal; blue, green, red
  for (unsigned q = 0; q < kWavefrontShareRows; ++q) above[q] = shares + q * length + kWavefrontLead;
  alignas(64) std::uint8_t scratch[kLanes][kScratchBytes];
  alignas(64) static constexpr std::uint8_t kBlack[kScratchBytes] = {};
  alignas(64) std::uint8_t columns[3 * kSteps][kLanes];  // step i's lanes: channel c at 3 i + c
  typename Lanes::Decisions decisions;
  std::uint32_t recent[kLanes] = {};  // see PutWords
  std::uint8_t* outRow[kLanes];
  const std::uint32_t rowBytes = (width + 7) / 8;
  const std::int64_t chunks = static_cast<std::int64_t>((std::uint64_t{width} + kLanes - 1 + kSteps - 1) / kSteps);
  const Vector top = Lanes::Splat(0x80);
  const std::uint8_t* rowOf[kLanes];
  for (unsigned k = 0; k < kLanes; ++k) {
    rowOf[k] = rows.Row(y0 + (k < count ? k : 0));
    outRow[k] = out + std::size_t{y0 + (k < count ? k : 0)} * outStride;
  }

  Carried<Lanes> carried;
  for (int c = 0; c < 3; ++c) carried.straight[c] = carried.diagonal1[c] = carried.diagonal2[c] = Lanes::Zero();
  for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
    const std::int64_t s0 = chunk * kSteps;
    // Lanes past a short band's rows read its first row inside and black at
    // the edges; what they decide is never written.
    const std::uint8_t* in[kLanes];
    if (s0 >= std::int64_t{kLanes} - 1 && s0 + kSteps <= width) {
      for (unsigned k = 0; k < kLanes; ++k) in[k] = rows.Inside(rowOf[k], s0 - k, scratch[k]);
    } else {
      for (unsigned k = 0; k < kLanes; ++k) in[k] = k < count ? rows.Edge(rowOf[k], s0 - k, scratch[k]) : kBlack;
    }
    // Lanes 16 q to 16 q + 15 in the registers' q-th 128 bits; a third of the
    // 48 bytes at a time.
    for (unsigned third = 0; third < 3; ++third) {
      Vector r[16];
      for (unsigned k = 0; k < 16; ++k) r[k] = Lanes::RowsOf(in, k, 16 * third);
      Transpose<Lanes>(r);
      for (unsigned i = 0; i < 16; ++i) Lanes::Store(columns[16 * third + i], Lanes::Xor(r[i], top));
    }
    for (unsigned i = 0; i < kSteps; ++i) {
      const typename Lanes::Mask blackBits = below ? Step<Lanes, true>(carried, columns + 3 * i, above, s0 + i)
                                                   : Step<Lanes, false>(carried, columns + 3 * i, above, s0 + i);
      Lanes::Keep(decisions, i, blackBits);
    }
    std::uint16_t words[kLanes];  // each lane's sixteen decisions, the first step in the top bit
    Lanes::LaneWords(decisions, words);
    PutWords(recent, words, outRow, count, rowBytes, chunk);
  }
  std::uint16_t none[kLanes] = {};
  for (std::int64_t chunk = chunks; chunk <= chunks + kLanes / 16; ++chunk) {
    PutWords(recent, none, outRow, count, rowBytes, chunk);
  }
  for (unsigned k = 0; k < count; ++k) {
    if (width % 8 != 0) outRow[k][rowBytes - 1] &= static_cast<std::uint8_t>(0xFF00 >> (width % 8));
  }
}

template <class Lanes, class Rows>
void DitherAll(const Rows& rows, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
               std::uint32_t outStride, std::uint8_t* buffers) {
  auto* shares = reinterpret_cast<std::int8_t*>(buffers);
  std::memset(buffers, 0, kWavefrontShareRows * WavefrontShareRowLength(width));  // nothing above the first row
  for (std::uint32_t y = 0; y < height; y += Lanes::kLanes) {
    const unsigned count = height - y < Lanes::kLanes ? height - y : Lanes::kLanes;
    DitherBand<Lanes>(rows, y, count, width, shares, y + count < height, out, outStride);
  }
}

template <class Lanes>
void Dither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
              std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers) {
  DitherAll<Lanes>(Rows24{pixels, stride, width}, width, height, out, outStride, buffers);
}

template <class Lanes>
void DitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits, const std::uint32_t* colors,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::uint32_t outStride,
                   std::uint8_t* buffers) {
  std::uint8_t pairs[256][8] = {};
  if (bits == 4) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::memcpy(pairs[byte], &colors[byte >> 4], 3);
      std::memcpy(pairs[byte] + 3, &colors[byte & 0x0F], 3);
    }
  }
  DitherAll<Lanes>(RowsIndexed{pixels, stride, width, bits, colors, pairs}, width, height, out, outStride, buffers);
}

}  // namespace
}  // namespace dibload::dib
