// The block toolkit on a large image, each operation beside its reference in
// the same run: a memcpy of the bytes that it writes, the older way of
// computing the same result, or the floor of the work (a reduction to one
// bit beside a pass that reads every pixel once and writes its bit).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <dibload/dibload.h>

#include <immintrin.h>

#include "dib/dither_wavefront.h"

namespace {

constexpr std::int32_t kWidth = 4000;
constexpr std::int32_t kHeight = 3000;

std::uint32_t Stride(std::int32_t width, unsigned bits) { return (std::uint32_t(width) * bits + 31) / 32 * 4; }

// A random image of the given depth with a full colour table, in a block.
HGLOBAL RandomBlock(unsigned bits, std::int32_t width = kWidth, std::int32_t height = kHeight) {
  const std::uint32_t colors = bits <= 8 ? 1u << bits : 0u;
  const std::size_t size = 40 + 4 * colors + std::size_t{Stride(width, bits)} * height;
  HGLOBAL block = GlobalAlloc(GHND, size);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER h{40, width, height, 1, static_cast<WORD>(bits), BI_RGB, 0, 0, 0, 0, 0};
  std::memcpy(p, &h, sizeof h);
  std::mt19937 random(1);
  for (std::size_t i = 40; i < size; ++i) p[i] = static_cast<std::uint8_t>(random());
  GlobalUnlock(block);
  return block;
}

std::size_t ResultBytes(unsigned bits, std::int32_t width = kWidth, std::int32_t height = kHeight) {
  return std::size_t{Stride(width, bits)} * height;
}

void BM_Operation(benchmark::State& state, HGLOBAL (*Operation)(HGLOBAL), unsigned sourceBits, unsigned resultBits) {
  HGLOBAL source = RandomBlock(sourceBits);
  for (auto _ : state) {
    HGLOBAL result = Operation(source);
    benchmark::DoNotOptimize(result);
    GlobalFree(result);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ResultBytes(resultBits)));
  state.counters["pixels/s"] = benchmark::Counter(double(state.iterations()) * kWidth * kHeight, benchmark::Counter::kIsRate);
  GlobalFree(source);
}

// The reference: allocating a zero-filled block of the result's size and
// copying that many bytes into it.
void BM_Memcpy(benchmark::State& state, std::size_t bytes) {
  std::vector<std::uint8_t> from(bytes, 1);
  for (auto _ : state) {
    HGLOBAL block = GlobalAlloc(GHND, bytes);
    void* to = GlobalLock(block);
    std::memcpy(to, from.data(), bytes);
    benchmark::DoNotOptimize(to);
    GlobalUnlock(block);
    GlobalFree(block);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void BM_CopyDibRect(benchmark::State& state, unsigned bits) {
  HGLOBAL source = RandomBlock(bits);
  for (auto _ : state) {
    // An odd column, so that sub-byte depths shift.
    HGLOBAL result = CopyDibRect(source, 3, 0, kWidth - 6, kHeight);
    benchmark::DoNotOptimize(result);
    GlobalFree(result);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(ResultBytes(bits, kWidth - 6)));
  GlobalFree(source);
}

// A device bitmap made from a block of each depth (what every load ends
// with), beside a memcpy of the bitmap's 32-bit pixels into a new block.
void BM_DeviceBitmap(benchmark::State& state, unsigned bits) {
  HGLOBAL source = RandomBlock(bits);
  auto* header = static_cast<std::uint8_t*>(GlobalLock(source));
  const std::uint32_t colors = bits <= 8 ? 1u << bits : 0u;
  HDC dc = GetDC(nullptr);
  for (auto _ : state) {
    HBITMAP bitmap = CreateDIBitmap(dc, reinterpret_cast<BITMAPINFOHEADER*>(header), CBM_INIT,
                                    header + 40 + 4 * colors, reinterpret_cast<BITMAPINFO*>(header), DIB_RGB_COLORS);
    benchmark::DoNotOptimize(bitmap);
    DeleteObject(bitmap);
  }
  ReleaseDC(nullptr, dc);
  GlobalUnlock(source);
  GlobalFree(source);
  state.counters["pixels/s"] = benchmark::Counter(double(state.iterations()) * kWidth * kHeight, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_DeviceBitmap, bitmap_from_1bit, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeviceBitmap, bitmap_from_4bit, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeviceBitmap, bitmap_from_8bit, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeviceBitmap, bitmap_from_24bit, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, memcpy_of_the_bitmaps_pixels, std::size_t{4} * kWidth * kHeight)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Operation, Dib8To24, Dib8To24, 8, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, memcpy_of_24bit_result, ResultBytes(24))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib4To24, Dib4To24, 4, 24)->Unit(benchmark::kMillisecond);
// The one-bit reduction beside the in-place dither of a duplicate, the way it
// was computed before (the same bits, a tested equivalence).
HGLOBAL DuplicateAndDitherInPlace(HGLOBAL source) {
  HGLOBAL copy = DuplicateBlock(source);
  HGLOBAL result = DitherTo1Bit(copy);
  GlobalFree(copy);
  return result;
}
// The floor of any reduction to one bit: every 24-bit pixel read once and
// its bit written into a new block (a plain threshold of (blue + red) / 4 +
// green / 2, no diffusion), eight pixels to a byte: sixteen pixels a step
// with SSSE3, whose shuffles part their channels, so that the floor is
// bound by memory as the kernel it stands beside is, not by a scalar loop.
// For each channel and each of the three loads of sixteen pixels, the
// shuffle that takes that channel's bytes from the load to their lanes (-1
// elsewhere: a zero). Each eight pixels lie in their lanes last first, so
// that the sign bits of the lanes are the row's bits as they are stored,
// the first pixel in the high bit.
struct ChannelPicks {
  alignas(16) std::int8_t at[3][3][16];
  constexpr ChannelPicks() : at() {
    for (int channel = 0; channel < 3; ++channel) {
      for (int load = 0; load < 3; ++load) {
        for (int lane = 0; lane < 16; ++lane) {
          const int pixel = lane / 8 * 8 + 7 - lane % 8;
          const int source = 3 * pixel + channel - 16 * load;
          at[channel][load][lane] = static_cast<std::int8_t>(source >= 0 && source < 16 ? source : -1);
        }
      }
    }
  }
};
constexpr ChannelPicks kPicks;

inline bool ThresholdOf(const std::uint8_t* p) { return ((p[0] + p[2] + 1) / 2 + p[1] + 1) / 2 > 127; }

__attribute__((target("ssse3"))) void ThresholdRow(const std::uint8_t* p, std::uint32_t width, std::uint8_t* bits) {
  __m128i pick[3][3];
  for (int c = 0; c < 3; ++c) {
    for (int l = 0; l < 3; ++l) pick[c][l] = _mm_load_si128(reinterpret_cast<const __m128i*>(kPicks.at[c][l]));
  }
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16, p += 48) {
    const __m128i load[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32))};
    __m128i channel[3];
    for (int c = 0; c < 3; ++c) {
      channel[c] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(load[0], pick[c][0]), _mm_shuffle_epi8(load[1], pick[c][1])),
                                _mm_shuffle_epi8(load[2], pick[c][2]));
    }
    const __m128i light = _mm_avg_epu8(_mm_avg_epu8(channel[0], channel[2]), channel[1]);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(light));
    bits[x / 8] = static_cast<std::uint8_t>(mask);
    bits[x / 8 + 1] = static_cast<std::uint8_t>(mask >> 8);
  }
  for (; x < width; x += 8) {
    unsigned byte = 0;
    const std::uint32_t n = std::min<std::uint32_t>(8, width - x);
    for (std::uint32_t j = 0; j < n; ++j, p += 3) byte = byte << 1 | (ThresholdOf(p) ? 1u : 0u);
    bits[x / 8] = static_cast<std::uint8_t>(byte << (8 - n));
  }
}

HGLOBAL ThresholdTo1Bit(HGLOBAL source) {
  const auto* in = static_cast<const std::uint8_t*>(GlobalLock(source));
  BITMAPINFOHEADER h;
  std::memcpy(&h, in, sizeof h);
  const std::uint32_t width = std::uint32_t(h.biWidth), height = std::uint32_t(h.biHeight);
  const std::uint32_t inStride = Stride(h.biWidth, 24), outStride = Stride(h.biWidth, 1);
  HGLOBAL result = GlobalAlloc(GHND, 48 + std::size_t{outStride} * height);
  auto* out = static_cast<std::uint8_t*>(GlobalLock(result));
  std::memcpy(out, in, sizeof h);
  for (std::uint32_t y = 0; y < height; ++y) {
    ThresholdRow(in + 40 + std::size_t{y} * inStride, width, out + 48 + std::size_t{y} * outStride);
  }
  GlobalUnlock(result);
  GlobalUnlock(source);
  return result;
}

// The copying dithers with a slower kernel: the portable one, which runs
// where the processor has no AVX2, and the AVX2 one, which runs where it has
// no AVX-512 (the same bits, a tested equivalence).
template <HGLOBAL (*Operation)(HGLOBAL), dibload::dib::DitherKernel kKernel>
HGLOBAL WithKernel(HGLOBAL source) {
  dibload::dib::LimitDitherKernel(kKernel);
  HGLOBAL result = Operation(source);
  dibload::dib::LimitDitherKernel(dibload::dib::DitherKernel::kAvx512);
  return result;
}
template <HGLOBAL (*Operation)(HGLOBAL)>
HGLOBAL WithThePortableKernel(HGLOBAL source) {
  return WithKernel<Operation, dibload::dib::DitherKernel::kPortable>(source);
}
template <HGLOBAL (*Operation)(HGLOBAL)>
HGLOBAL WithTheAvx2Kernel(HGLOBAL source) {
  return WithKernel<Operation, dibload::dib::DitherKernel::kAvx2>(source);
}

BENCHMARK_CAPTURE(BM_Operation, Dib24To1, Dib24To1, 24, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib24To1_avx2_kernel, WithTheAvx2Kernel<Dib24To1>, 24, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib24To1_portable_kernel, WithThePortableKernel<Dib24To1>, 24, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, DuplicateBlock_then_DitherTo1Bit, DuplicateAndDitherInPlace, 24, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, read_24_write_1_floor, ThresholdTo1Bit, 24, 1)->Unit(benchmark::kMillisecond);

// The palette dithers beside the way they were computed before: the image
// widened to 24 bits, then dithered in place (the same bits, a tested
// equivalence).
HGLOBAL WidenAndDitherInPlace(HGLOBAL source, HGLOBAL (*widen)(HGLOBAL)) {
  HGLOBAL wide = widen(source);
  HGLOBAL result = DitherTo1Bit(wide);
  GlobalFree(wide);
  return result;
}
HGLOBAL Dib8To24ThenDitherTo1Bit(HGLOBAL source) { return WidenAndDitherInPlace(source, Dib8To24); }
HGLOBAL Dib4To24ThenDitherTo1Bit(HGLOBAL source) { return WidenAndDitherInPlace(source, Dib4To24); }
BENCHMARK_CAPTURE(BM_Operation, Dib8To1, Dib8To1, 8, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib8To1_avx2_kernel, WithTheAvx2Kernel<Dib8To1>, 8, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib8To1_portable_kernel, WithThePortableKernel<Dib8To1>, 8, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib8To24_then_DitherTo1Bit, Dib8To24ThenDitherTo1Bit, 8, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib4To1, Dib4To1, 4, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib4To1_avx2_kernel, WithTheAvx2Kernel<Dib4To1>, 4, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib4To1_portable_kernel, WithThePortableKernel<Dib4To1>, 4, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Operation, Dib4To24_then_DitherTo1Bit, Dib4To24ThenDitherTo1Bit, 4, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CopyDibRect, CopyDibRect_1bit, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, memcpy_of_1bit_rect, ResultBytes(1, kWidth - 6))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CopyDibRect, CopyDibRect_4bit, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, memcpy_of_4bit_rect, ResultBytes(4, kWidth - 6))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CopyDibRect, CopyDibRect_24bit, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, memcpy_of_24bit_rect, ResultBytes(24, kWidth - 6))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
