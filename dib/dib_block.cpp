/*
 * Measures, checks, allocates and swaps bitmaps held in global memory blocks, laid out as a
 * 40-byte header, a colour table and the pixel rows. MeasureDib turns a header into sizes and
 * offsets with overflow-checked arithmetic, and CheckSource accepts a block only when that total
 * fits inside it. NewBlock owns a fresh block until one of its release calls hands it on. A held
 * image is known by its locked address alone, so ReplaceImage and FreeHeldBlock recover the handle
 * with GlobalHandle.
 */
#include "dib/dib_block.h"

#include "platform/dib_formats.h"

#include <utility>

namespace dibload::dib {

// Gives a * b + c, or nothing when a step overflows 64 bits or the result exceeds 32. A full 8-bit
// colour table, for example, gives 256 * 4 + 40 = 1064, the offset of its pixels.
std::optional<std::uint32_t> CheckedSize(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
  if (sum > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

// The signed 64-bit width lets a zero, negative or oversized value arrive unwrapped and be refused
// here.
std::optional<std::uint32_t> RowStride(std::int64_t width, unsigned bits) {
  if (width < 1 || width > 0x7FFFFFFF) return std::nullopt;
  const std::uint64_t stride = platform::DibRowBytes(static_cast<std::uint64_t>(width), bits);
  if (stride > 0x7FFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(stride);
}

// Copying the bytes out makes no demand on the alignment of `header`, but 40 bytes must be
// readable there.
BITMAPINFOHEADER ReadHeader(const void* header) {
  BITMAPINFOHEADER h;
  std::memcpy(&h, header, sizeof h);
  return h;
}

void WriteHeader(void* block, const BITMAPINFOHEADER& header) { std::memcpy(block, &header, sizeof header); }

// A nonzero biClrUsed is taken as it stands, even at 24 bits or above what the depth can index;
// zero means 256 entries at 8 bits and none at 24.
std::uint32_t ColorCountOf(const BITMAPINFOHEADER& h) {
  if (h.biClrUsed != 0) return h.biClrUsed;
  return h.biBitCount <= 8 ? 1u << h.biBitCount : 0u;
}

std::optional<DibGeometry> MeasureDib(const BITMAPINFOHEADER& h) {
  // A negative height, which marks a top-down bitmap, is refused along with zero.
  if (h.biWidth < 1 || h.biHeight < 1) return std::nullopt;
  DibGeometry g;
  g.width = static_cast<std::uint32_t>(h.biWidth);
  g.height = static_cast<std::uint32_t>(h.biHeight);
  g.bits = h.biBitCount;
  g.colorCount = ColorCountOf(h);
  const auto stride = RowStride(h.biWidth, h.biBitCount);
  const auto pixelOffset = CheckedSize(g.colorCount, 4, kHeaderSize);
  if (!stride || !pixelOffset) return std::nullopt;
  const auto pixelBytes = CheckedSize(*stride, g.height);
  if (!pixelBytes) return std::nullopt;
  // The factor 1 turns this into a checked sum of the offset and the pixel bytes.
  const auto total = CheckedSize(1, *pixelOffset, *pixelBytes);
  if (!total) return std::nullopt;
  g.stride = *stride;
  g.pixelOffset = *pixelOffset;
  g.pixelBytes = *pixelBytes;
  g.totalBytes = *total;
  return g;
}

bool IsPlainDib(const BITMAPINFOHEADER& h, std::size_t blockSize) {
  if (h.biSize != kHeaderSize || h.biCompression != BI_RGB) return false;
  if (h.biBitCount != 1 && h.biBitCount != 4 && h.biBitCount != 8 && h.biBitCount != 24) return false;
  if (ColorCountOf(h) > 256) return false;
  const auto geometry = MeasureDib(h);
  return geometry && geometry->totalBytes <= blockSize;
}

BITMAPINFOHEADER MakeHeader(std::uint32_t width, std::uint32_t height, unsigned bits, std::uint32_t stride,
                            std::int32_t xPelsPerMeter, std::int32_t yPelsPerMeter, std::uint32_t colorsUsed,
                            std::uint32_t colorsImportant) {
  BITMAPINFOHEADER h{};
  h.biSize = kHeaderSize;
  h.biWidth = static_cast<LONG>(width);
  h.biHeight = static_cast<LONG>(height);
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bits);
  h.biCompression = BI_RGB;
  // The product is taken in 32 bits without a check, so stride and height must come from sizes
  // already known to fit.
  h.biSizeImage = stride * height;
  h.biXPelsPerMeter = xPelsPerMeter;
  h.biYPelsPerMeter = yPelsPerMeter;
  h.biClrUsed = colorsUsed;
  h.biClrImportant = colorsImportant;
  return h;
}

std::optional<CheckedSource> CheckSource(const std::uint8_t* block, std::size_t blockSize, SourceRules rules) {
  // The size test has to precede ReadHeader, which copies a whole header whatever the block holds.
  if (block == nullptr || blockSize < kHeaderSize) return std::nullopt;
  CheckedSource source;
  source.block = block;
  source.header = ReadHeader(source.block);
  const BITMAPINFOHEADER& h = source.header;
  if (h.biSize != kHeaderSize) return std::nullopt;
  const unsigned bits = h.biBitCount;
  // A zero in rules.bits admits the four plain depths; another value admits that depth alone.
  if (rules.bits != 0 ? bits != rules.bits : (bits != 1 && bits != 4 && bits != 8 && bits != 24)) {
    return std::nullopt;
  }
  if (rules.uncompressedOnly && h.biCompression != BI_RGB) return std::nullopt;
  const auto geometry = MeasureDib(h);
  if (!geometry || geometry->totalBytes > blockSize) return std::nullopt;
  source.geometry = *geometry;
  return source;
}

// The result points into the locked block, so it is usable only while `locked` keeps its lock.
std::optional<CheckedSource> CheckSource(const LockedBlock& locked, SourceRules rules) {
  if (!locked) return std::nullopt;
  return CheckSource(locked.data(), locked.size(), rules);
}

std::optional<CheckedSource> CheckHeldSource(const void* image, SourceRules rules) {
  if (image == nullptr) return std::nullopt;
  HGLOBAL handle = GlobalHandle(image);
  if (handle == nullptr) return std::nullopt;
  return CheckSource(static_cast<const std::uint8_t*>(image), GlobalSize(handle), rules);
}

bool NewBlock::Allocate(std::uint32_t bytes) {
  handle_ = GlobalAlloc(kBlockFlags, bytes);
  // After a failed allocation the handle is null and so is the lock's result. If only the lock
  // fails, the handle stays for the destructor to free.
  data_ = static_cast<std::uint8_t*>(GlobalLock(handle_));
  return data_ != nullptr;
}

NewBlock::~NewBlock() {
  if (handle_ == nullptr) return;
  if (data_ != nullptr) GlobalUnlock(handle_);
  GlobalFree(handle_);
}

// The lock passes to the caller with the address; the cleared handle leaves the destructor nothing
// to free.
std::uint8_t* NewBlock::ReleaseLocked() {
  handle_ = nullptr;
  return std::exchange(data_, nullptr);
}

HGLOBAL NewBlock::Release() {
  if (data_ != nullptr) GlobalUnlock(handle_);
  data_ = nullptr;
  return std::exchange(handle_, nullptr);
}

bool ReplaceImage(void** image, HGLOBAL (*step)(HGLOBAL)) {
  HGLOBAL old = GlobalHandle(*image);
  // The step receives the block unlocked and must not free it, since it is locked again or freed
  // below.
  GlobalUnlock(old);
  HGLOBAL next = step(old);
  void* address = next != nullptr ? GlobalLock(next) : nullptr;
  if (address == nullptr) {
    // The old block is still intact here, but it may have moved while unlocked, so its address is
    // stored afresh.
    if (next != nullptr) GlobalFree(next);
    *image = GlobalLock(old);
    return false;
  }
  GlobalFree(old);
  *image = address;
  return true;
}

void FreeHeldBlock(void* header) {
  HGLOBAL handle = GlobalHandle(header);
  GlobalUnlock(handle);
  GlobalFree(handle);
}

}  // namespace dibload::dib

namespace {

// Whether a whole header can be read at `header`. A global block's first
// byte is bounded by the block's own size: the system's readability test
// sees the heap around a block as readable, so a block cut inside its
// header would be read past its end. Any other address (a DIB inside the
// caller's own memory) has only that test.
bool HeaderReadable(const void* header) {
  if (header == nullptr) return false;
  if (HGLOBAL handle = GlobalHandle(header); handle != nullptr) {
    return GlobalSize(handle) >= dibload::dib::kHeaderSize;
  }
  return IsBadReadPtr(header, dibload::dib::kHeaderSize) == 0;
}

}  // namespace

extern "C" {

DWORD DIBLOAD_CDECL DibColorCount(const void* header) {
  if (!HeaderReadable(header)) return 0;
  return dibload::dib::ColorCountOf(dibload::dib::ReadHeader(header));
}

void* DIBLOAD_CDECL DibPixels(const void* header) {
  if (!HeaderReadable(header)) return nullptr;
  // Worked in 64 bits because a large biClrUsed times 4 can pass 32. A 4-bit header with biClrUsed
  // 0 gives 40 + 64 = 104.
  const std::uint64_t offset = dibload::dib::kHeaderSize + 4ull * DibColorCount(header);
  return const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(header)) + offset;
}

HGLOBAL DIBLOAD_CDECL DuplicateBlock(HGLOBAL block) {
  if (block == nullptr) return nullptr;
  // The whole allocation is copied without reading a header, so bytes beyond the bitmap come
  // along.
  const SIZE_T size = GlobalSize(block);
  if (size == 0) return nullptr;
  dibload::dib::LockedBlock source(block);
  if (!source) return nullptr;
  dibload::dib::NewBlock copy(static_cast<std::uint32_t>(size));
  if (!copy) return nullptr;
  std::memcpy(copy.data(), source.data(), size);
  return copy.Release();
}

}  // extern "C"
