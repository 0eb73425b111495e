// Widening of palette images, one step at a time, without changing a colour.
#include <array>

#include <algorithm>

#include "dib/dib_block.h"

namespace dibload::dib {
namespace {

// One widening step: the source checked against its depth, the result laid out
// with `resultColors` table entries (none at 24 bits) and filled row by row.
template <class ConvertRows>
HGLOBAL Widen(HGLOBAL handle, unsigned fromBits, bool uncompressedOnly, unsigned toBits, std::uint32_t resultColors,
              ConvertRows convertRows) {
  if (handle == nullptr) return nullptr;
  LockedBlock locked(handle);
  const auto source = CheckSource(locked, {fromBits, uncompressedOnly});
  if (!source) return nullptr;
  const DibGeometry& from = source->geometry;
  const auto stride = RowStride(from.width, toBits);
  if (!stride) return nullptr;
  const std::uint32_t pixelOffset = kHeaderSize + 4 * resultColors;
  const auto size = CheckedSize(*stride, from.height, pixelOffset);
  if (!size) return nullptr;
  NewBlock result(*size);
  if (!result) return nullptr;

  // A table larger than the result's room is cut to the room.
  const std::uint32_t kept = std::min(from.colorCount, resultColors);
  WriteHeader(result.data(), MakeHeader(from.width, from.height, toBits, *stride, source->header.biXPelsPerMeter,
                                        source->header.biYPelsPerMeter, resultColors, kept));
  std::memcpy(result.data() + kHeaderSize, source->colors(), 4 * std::size_t{kept});
  convertRows(*source, result.data() + pixelOffset, *stride);
  return result.Release();
}

// Each 1-bit byte becomes four 4-bit bytes, two pixels (0 or 1) in each.
constexpr auto kOneToFour = [] {
  std::array<std::array<std::uint8_t, 4>, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned k = 0; k < 4; ++k) {
      table[b][k] = static_cast<std::uint8_t>((b >> (7 - 2 * k) & 1) << 4 | (b >> (6 - 2 * k) & 1));
    }
  }
  return table;
}();

void OneToFourRows(const CheckedSource& source, std::uint8_t* out, std::uint32_t) {
  const DibGeometry& g = source.geometry;
  const std::uint32_t bytesPerRow = (g.width + 7) / 8;  // 4 x this is exactly the 4-bit stride
  for (std::uint32_t y = 0; y < g.height; ++y) {
    const std::uint8_t* in = source.pixels() + std::size_t{y} * g.stride;
    for (std::uint32_t i = 0; i < bytesPerRow; ++i, out += 4) std::memcpy(out, kOneToFour[in[i]].data(), 4);
  }
}

void FourToEightRows(const CheckedSource& source, std::uint8_t* out, std::uint32_t outStride) {
  const DibGeometry& g = source.geometry;
  const std::uint32_t bytesPerRow = (g.width + 1) / 2;
  for (std::uint32_t y = 0; y < g.height; ++y) {
    const std::uint8_t* in = source.pixels() + std::size_t{y} * g.stride;
    std::uint8_t* row = out + std::size_t{y} * outStride;
    for (std::uint32_t i = 0; i < bytesPerRow; ++i) {
      row[2 * i] = in[i] >> 4;
      row[2 * i + 1] = in[i] & 0x0F;
    }
  }
}

void EightToTwentyFourRows(const CheckedSource& source, std::uint8_t* out, std::uint32_t outStride) {
  const DibGeometry& g = source.geometry;
  // Indices without a table entry give black.
  std::array<std::array<std::uint8_t, 3>, 256> colors{};
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(g.colorCount, 256); ++i) {
    std::memcpy(colors[i].data(), source.colors() + 4 * i, 3);  // blue, green, red
  }
  for (std::uint32_t y = 0; y < g.height; ++y) {
    const std::uint8_t* in = source.pixels() + std::size_t{y} * g.stride;
    std::uint8_t* row = out + std::size_t{y} * outStride;
    for (std::uint32_t x = 0; x < g.width; ++x, row += 3) std::memcpy(row, colors[in[x]].data(), 3);
  }
}

// Runs `steps` in order, freeing every intermediate block whether the next
// step succeeded or not; the caller's source is never freed.
template <std::size_t N>
HGLOBAL Chain(HGLOBAL source, HGLOBAL (*const (&steps)[N])(HGLOBAL)) {
  if (source == nullptr) return nullptr;
  HGLOBAL current = source;
  for (std::size_t i = 0; i < N; ++i) {
    HGLOBAL next = steps[i](current);
    if (current != source) GlobalFree(current);
    if (next == nullptr) return nullptr;
    current = next;
  }
  return current;
}

}  // namespace
}  // namespace dibload::dib

extern "C" {

using namespace dibload::dib;

HGLOBAL DIBLOAD_CDECL Dib1To4(HGLOBAL source) { return Widen(source, 1, false, 4, 16, OneToFourRows); }
HGLOBAL DIBLOAD_CDECL Dib4To8(HGLOBAL source) { return Widen(source, 4, true, 8, 256, FourToEightRows); }
HGLOBAL DIBLOAD_CDECL Dib8To24(HGLOBAL source) { return Widen(source, 8, true, 24, 0, EightToTwentyFourRows); }

HGLOBAL DIBLOAD_CDECL Dib1To8(HGLOBAL source) {
  static HGLOBAL (*const steps[])(HGLOBAL) = {Dib1To4, Dib4To8};
  return Chain(source, steps);
}

HGLOBAL DIBLOAD_CDECL Dib1To24(HGLOBAL source) {
  static HGLOBAL (*const steps[])(HGLOBAL) = {Dib1To4, Dib4To8, Dib8To24};
  return Chain(source, steps);
}

HGLOBAL DIBLOAD_CDECL Dib4To24(HGLOBAL source) {
  static HGLOBAL (*const steps[])(HGLOBAL) = {Dib4To8, Dib8To24};
  return Chain(source, steps);
}

}  // extern "C"
