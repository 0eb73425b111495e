// Copying a rectangle of a DibBlock into a new block of the same depth.
#include <algorithm>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dib/dib_block.h"

namespace dibload::dib {
namespace {

constexpr std::int32_t kSeventyFiveDpi = 2953;  // pixels per metre

// out[j] = the byte pair at in[j], in[j + 1] shifted left by `shift` bits
// (1 to 7), for j below `count`; reads in[0] to in[count]. Thirty-two or
// sixteen bytes at a time where the processor has AVX2 or SSE2 (each byte
// shifted in 16-bit lanes and masked to its own bits, ORed with its
// successor's top bits); then eight at a time as one big-endian word, the
// ninth supplying the bits shifted in.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// Thirty-two bytes at a time, where the processor has AVX2; returns how many
// bytes it did.
__attribute__((target("avx2"))) std::uint32_t ShiftBytesWide(const std::uint8_t* in, std::uint8_t* out,
                                                             std::uint32_t count, unsigned shift) {
  const __m128i left = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i right = _mm_cvtsi32_si128(static_cast<int>(8 - shift));
  const __m256i keepHigh = _mm256_set1_epi8(static_cast<char>(0xFF << shift & 0xFF));
  const __m256i keepLow = _mm256_set1_epi8(static_cast<char>(0xFF >> (8 - shift)));
  std::uint32_t j = 0;
  for (; j + 32 <= count; j += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + j));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + j + 1));
    const __m256i high = _mm256_and_si256(_mm256_sll_epi16(here, left), keepHigh);
    const __m256i low = _mm256_and_si256(_mm256_srl_epi16(next, right), keepLow);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_or_si256(high, low));
  }
  return j;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void ShiftBytes(const std::uint8_t* in, std::uint8_t* out, std::uint32_t count, unsigned shift) {
  std::uint32_t j = 0;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (count >= 32 && HasAvx2()) j = ShiftBytesWide(in, out, count, shift);
#endif
#if defined(__SSE2__)
  const __m128i left = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i right = _mm_cvtsi32_si128(static_cast<int>(8 - shift));
  const __m128i keepHigh = _mm_set1_epi8(static_cast<char>(0xFF << shift & 0xFF));
  const __m128i keepLow = _mm_set1_epi8(static_cast<char>(0xFF >> (8 - shift)));
  for (; j + 16 <= count; j += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j + 1));
    const __m128i high = _mm_and_si128(_mm_sll_epi16(here, left), keepHigh);
    const __m128i low = _mm_and_si128(_mm_srl_epi16(next, right), keepLow);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_or_si128(high, low));
  }
#endif
  for (; j + 8 <= count; j += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + j, 8);
    word = __builtin_bswap64(__builtin_bswap64(word) << shift | in[j + 8] >> (8 - shift));
    std::memcpy(out + j, &word, 8);
  }
  for (; j < count; ++j) out[j] = static_cast<std::uint8_t>(in[j] << shift | in[j + 1] >> (8 - shift));
}

// Rows of packed sub-byte pixels (1 or 4 bits) starting at a pixel that need
// not begin a byte: each result byte is the 16-bit pair of source bytes at the
// reading position, shifted left by the pixel's place in its byte. The byte
// after the source's pixel data counts as 0.
void CopyPackedRows(const CheckedSource& source, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                    std::uint32_t height, std::uint8_t* out, std::uint32_t outStride) {
  const unsigned bits = source.geometry.bits;
  const unsigned perByte = 8 / bits;
  const unsigned shift = (x % perByte) * bits;
  const std::uint32_t bytesPerRow = (width + perByte - 1) / perByte;
  const std::uint8_t* pixels = source.pixels();
  const std::uint8_t* pixelsEnd = pixels + source.geometry.pixelBytes;
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* in = pixels + std::size_t{y + r} * source.geometry.stride + x / perByte;
    std::uint8_t* row = out + std::size_t{r} * outStride;
    if (shift == 0) {
      std::memcpy(row, in, bytesPerRow);
      continue;
    }
    // Every byte but the row's last has its successor inside the pixel data;
    // only the last one's may lie beyond it.
    const std::uint32_t inner = bytesPerRow - 1;
    ShiftBytes(in, row, inner, shift);
    const unsigned after = in + inner + 1 < pixelsEnd ? in[inner + 1] : 0;
    row[inner] = static_cast<std::uint8_t>(in[inner] << shift | after >> (8 - shift));
  }
}

void CopyWholeByteRows(const CheckedSource& source, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                       std::uint32_t height, std::uint8_t* out, std::uint32_t outStride) {
  const unsigned bytesPerPixel = source.geometry.bits / 8;
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memcpy(out + std::size_t{r} * outStride,
                source.pixels() + std::size_t{y + r} * source.geometry.stride + std::size_t{x} * bytesPerPixel,
                std::size_t{width} * bytesPerPixel);
  }
}

}  // namespace
}  // namespace dibload::dib

extern "C" HGLOBAL DIBLOAD_CDECL CopyDibRect(HGLOBAL handle, DWORD x, DWORD y, DWORD width, DWORD height) {
  using namespace dibload::dib;
  if (handle == nullptr) return nullptr;
  LockedBlock locked(handle);
  const auto source = CheckSource(locked, {0, true});
  if (!source) return nullptr;
  const DibGeometry& g = source->geometry;
  // The rectangle must lie inside the source; reading past it would leave the
  // block.
  if (width == 0 || height == 0 || std::uint64_t{x} + width > g.width || std::uint64_t{y} + height > g.height) {
    return nullptr;
  }
  const unsigned bits = g.bits;
  const std::uint32_t room = bits < 24 ? 1u << bits : 0u;
  const std::uint32_t colors = std::min(g.colorCount, room);
  const std::uint32_t stride = *RowStride(width, bits);
  const auto size = CheckedSize(stride, height, kHeaderSize + 4 * room);
  if (!size) return nullptr;
  NewBlock result(*size);
  if (!result) return nullptr;
  WriteHeader(result.data(), MakeHeader(width, height, bits, stride, kSeventyFiveDpi, kSeventyFiveDpi, colors, 0));
  std::memcpy(result.data() + kHeaderSize, source->colors(), 4 * std::size_t{colors});
  std::uint8_t* out = result.data() + kHeaderSize + 4 * colors;
  if (bits < 8) {
    CopyPackedRows(*source, x, y, width, height, out, stride);
  } else {
    CopyWholeByteRows(*source, x, y, width, height, out, stride);
  }
  return result.Release();
}
