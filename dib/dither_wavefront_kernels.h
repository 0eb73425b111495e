// What the wavefront kernels (one file for each register width, each compiled
// for its own instruction set) share with the file that chooses between them:
// the layout of their work memory and their entry points.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DIBLOAD_DITHER_WAVEFRONT 1
#endif

namespace dibload::dib {

// The work memory is six rows of shares (straight, then diagonal; blue,
// green, red), each with room before x = 0 for what the first pixels read and
// the last row of a band writes (its lane is up to 63 pixels behind), and
// after the last pixel for what the last steps read (up to 64 + 15 pixels on).
constexpr std::size_t kWavefrontLead = 64;
constexpr std::size_t kWavefrontTrail = 80;
constexpr unsigned kWavefrontShareRows = 6;

inline std::size_t WavefrontShareRowLength(std::uint32_t width) { return kWavefrontLead + width + kWavefrontTrail; }

#if defined(DIBLOAD_DITHER_WAVEFRONT)

// Each kernel's entry points, with the arguments of WavefrontDither24 and
// WavefrontDitherIndexed; called only once the processor has said that it
// runs the kernel's instructions.
namespace avx2 {  // 32 lanes
void Dither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
              std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers);
void DitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits, const std::uint32_t* colors,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::uint32_t outStride,
                   std::uint8_t* buffers);
}  // namespace avx2
namespace avx512 {  // 64 lanes (F, BW and VBMI)
void Dither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
              std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers);
void DitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits, const std::uint32_t* colors,
                   std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::uint32_t outStride,
                   std::uint8_t* buffers);
}  // namespace avx512

#endif

}  // namespace dibload::dib
