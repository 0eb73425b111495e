// The copying dither many rows at a time in the byte lanes of vector
// registers (64 with AVX-512, 32 with AVX2), for processors that have them
// (asked at run time); the same bits as the in-place dither. dither.cpp
// chooses between it and its portable kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace dibload::dib {

// The kernels of the copying dithers, slower first: the portable one and the
// wavefront in AVX2 and in AVX-512 registers.
enum class DitherKernel { kPortable, kAvx2, kAvx512 };

// Whether the processor runs `kernel` (the portable one always).
bool DitherKernelRuns(DitherKernel kernel);

// The copying dithers use the fastest kernel that the processor runs and
// that is no faster than `fastest` (kAvx512 unless changed), so that the
// kernels can be compared on a processor that has them all.
void LimitDitherKernel(DitherKernel fastest);

// Whether they use a wavefront kernel.
bool WavefrontDitherAvailable();

// The bytes of work memory that the wavefront kernels need for rows of
// `width` pixels (six a pixel and a little, the same for both), or nothing
// when that does not fit in memory's sizes.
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
