// The copying dither 32 rows at a time in the lanes of AVX2 registers,
// for processors that have it (asked at run time); the same bits as the
// in-place dither. dither.cpp chooses between it and its portable kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace dibload::dib {

// Whether the processor runs the wavefront kernel (and it has not been turned
// off with SetWavefrontDither).
bool WavefrontDitherAvailable();

// Turns the wavefront kernel off (or back on), so that the portable kernel
// can be compared with it on a processor that has both.
void SetWavefrontDither(bool on);

// The bytes of work memory that the wavefront kernel needs for rows of
// `width` pixels (six a pixel and a little), or nothing when that does not
// fit in memory's sizes.
std::optional<std::size_t> WavefrontBufferBytes(std::uint32_t width);

// The bits of the in-place dither of 24-bit rows (`pixels`, `stride` bytes
// apart, the first stored row first) into the zeroed 1-bit rows at `out`.
// `buffers`: WavefrontBufferBytes(width).
void WavefrontDither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers);

// The same for 4- or 8-bit rows of indices, each pixel the colour `colors`
// gives it (blue, green, red in the low three bytes; 256 entries).
void WavefrontDitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits,
                            const std::uint32_t* colors, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                            std::uint32_t outStride, std::uint8_t* buffers);

}  // namespace dibload::dib
