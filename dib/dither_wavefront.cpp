// Chooses the wavefront kernel that the processor runs: 64 lanes where it has
// AVX-512 (F, BW and VBMI), else 32 where it has AVX2, else none (dither.cpp
// then uses its portable kernel). The kernels are in their own files, each
// compiled for its instructions, around dither_wavefront_band.h.
#include "dib/dither_wavefront.h"

#include <atomic>

#include "dib/dither_wavefront_kernels.h"

namespace dibload::dib {
namespace {

// The limit works by the enumerators' order, slower below faster, so starting at kAvx512 rules
// nothing out.
std::atomic<DitherKernel> fastestAllowed{DitherKernel::kAvx512};

// Tries the fastest first, so the first kernel within both the limit and the processor's abilities
// wins. With the limit at kAvx2 on an AVX-512 processor, kAvx512 fails the comparison and kAvx2 is
// returned.
DitherKernel Chosen() {
  // Relaxed order is enough, as the value guards no other data.
  const DitherKernel limit = fastestAllowed.load(std::memory_order_relaxed);
  for (const DitherKernel kernel : {DitherKernel::kAvx512, DitherKernel::kAvx2}) {
    if (limit >= kernel && DitherKernelRuns(kernel)) return kernel;
  }
  return DitherKernel::kPortable;
}

}  // namespace

std::optional<std::size_t> WavefrontBufferBytes(std::uint32_t width) {
  // Summed in 64 bits because six bytes a pixel can pass 32: a width of 1,000,000,000 needs over
  // 6,000,000,000 bytes, which a 32-bit size_t must refuse below.
  const std::uint64_t bytes =
      std::uint64_t{kWavefrontShareRows} * (kWavefrontLead + std::uint64_t{width} + kWavefrontTrail);
  if (bytes > static_cast<std::size_t>(-1) / 2) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

// A dither already running keeps its kernel, since each call chooses once at its start.
void LimitDitherKernel(DitherKernel fastest) { fastestAllowed.store(fastest, std::memory_order_relaxed); }

bool WavefrontDitherAvailable() { return Chosen() != DitherKernel::kPortable; }

#if defined(DIBLOAD_DITHER_WAVEFRONT)

bool DitherKernelRuns(DitherKernel kernel) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // All three are needed, since the kernel's whole file is compiled for them together.
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vbmi");
  switch (kernel) {
    case DitherKernel::kPortable: return true;
    case DitherKernel::kAvx2: return avx2;
    case DitherKernel::kAvx512: return avx512;
  }
  // Reached only by a value that is no enumerator.
  return false;
}

// Call only when WavefrontDitherAvailable() holds: whatever is not kAvx512 goes to AVX2, with no
// portable path. `buffers` is cleared by the kernel, so its old contents don't matter, but calls
// running at once need their own.
void WavefrontDither24(const std::uint8_t* pixels, std::uint32_t stride, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* out, std::uint32_t outStride, std::uint8_t* buffers) {
  if (Chosen() == DitherKernel::kAvx512) {
    avx512::Dither24(pixels, stride, width, height, out, outStride, buffers);
  } else {
    avx2::Dither24(pixels, stride, width, height, out, outStride, buffers);
  }
}

// `bits` must be 4 or 8: other values are read as nibbles, yet the table of pixel pairs is filled
// only for 4.
void WavefrontDitherIndexed(const std::uint8_t* pixels, std::uint32_t stride, unsigned bits,
                            const std::uint32_t* colors, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                            std::uint32_t outStride, std::uint8_t* buffers) {
  if (Chosen() == DitherKernel::kAvx512) {
    avx512::DitherIndexed(pixels, stride, bits, colors, width, height, out, outStride, buffers);
  } else {
    avx2::DitherIndexed(pixels, stride, bits, colors, width, height, out, outStride, buffers);
  }
}

#else  // no wavefront kernel on this compiler or processor family

// With this, Chosen() ends at kPortable under every limit, so WavefrontDitherAvailable() is false.
bool DitherKernelRuns(DitherKernel kernel) { return kernel == DitherKernel::kPortable; }
// Leaves the output untouched; it is here so that callers link.
void WavefrontDither24(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*, std::uint32_t,
                       std::uint8_t*) {}
void WavefrontDitherIndexed(const std::uint8_t*, std::uint32_t, unsigned, const std::uint32_t*, std::uint32_t,
                            std::uint32_t, std::uint8_t*, std::uint32_t, std::uint8_t*) {}

#endif

}  // namespace dibload::dib
