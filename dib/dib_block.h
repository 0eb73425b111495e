// The packed DIB block: the row arithmetic, the checked sizes and the lock
// discipline that every module working on DibBlocks shares.
#pragma once

#include <dibload/dibload.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace dibload::dib {

inline constexpr std::uint32_t kHeaderSize = 40;
inline constexpr UINT kBlockFlags = GHND;  // movable, zero-filled

// a * b + c, or nothing when it does not fit in 32 bits. Every size that
// comes from a header goes through here.
std::optional<std::uint32_t> CheckedSize(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0);

// Bytes per row: ((width x bits + 31) / 32) x 4. Nothing for a width below 1
// or a row of 2^31 bytes or more.
std::optional<std::uint32_t> RowStride(std::int64_t width, unsigned bits);

// Where everything of a DIB lies, measured from its header.
struct DibGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bits = 0;
  std::uint32_t colorCount = 0;   // DibColorCount
  std::uint32_t pixelOffset = 0;  // 40 + 4 x colorCount
  std::uint32_t stride = 0;
  std::uint32_t pixelBytes = 0;   // stride x height
  std::uint32_t totalBytes = 0;   // pixelOffset + pixelBytes
};

BITMAPINFOHEADER ReadHeader(const void* header);
void WriteHeader(void* block, const BITMAPINFOHEADER& header);
std::uint32_t ColorCountOf(const BITMAPINFOHEADER& header);

// The geometry of a bottom-up DIB, or nothing when a size overflows or the
// width or height is not positive.
std::optional<DibGeometry> MeasureDib(const BITMAPINFOHEADER& header);

// Whether a block of `blockSize` bytes whose header is `header` is in the one
// form that every stage after a reader works with: 40-byte header; 1, 4, 8
// or 24 bits, uncompressed, rows bottom-up; at most 256 colour entries; and
// every byte that the header claims inside the block.
bool IsPlainDib(const BITMAPINFOHEADER& header, std::size_t blockSize);

// A new header for a block that the toolkit makes: 40 bytes, one plane,
// uncompressed, biSizeImage = stride x height.
BITMAPINFOHEADER MakeHeader(std::uint32_t width, std::uint32_t height, unsigned bits, std::uint32_t stride,
                            std::int32_t xPelsPerMeter, std::int32_t yPelsPerMeter, std::uint32_t colorsUsed,
                            std::uint32_t colorsImportant);

// Holds a block locked for the lifetime of the object (the by-handle rule:
// whoever locks, unlocks on every path).
class LockedBlock {
 public:
  explicit LockedBlock(HGLOBAL handle) : handle_(handle), data_(static_cast<std::uint8_t*>(GlobalLock(handle))) {}
  ~LockedBlock() {
    if (data_ != nullptr) GlobalUnlock(handle_);
  }
  LockedBlock(const LockedBlock&) = delete;
  LockedBlock& operator=(const LockedBlock&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return GlobalSize(handle_); }

 private:
  HGLOBAL handle_;
  std::uint8_t* data_;
};

// A source block of the toolkit, locked and checked: its header is the
// 40-byte kind with one of the wanted depths, and the block holds every byte
// that the header claims. Every operation that reads a block it was given
// (a toolkit entry point, the colour reduction) looks at it through this
// view first, so that nothing reads a header or a row that the block's
// size does not cover.
struct CheckedSource {
  BITMAPINFOHEADER header{};
  DibGeometry geometry;
  const std::uint8_t* block = nullptr;
  const std::uint8_t* colors() const { return block + kHeaderSize; }
  const std::uint8_t* pixels() const { return block + geometry.pixelOffset; }
};

struct SourceRules {
  unsigned bits = 0;  // the one depth accepted; 0 for 1, 4, 8 and 24
  bool uncompressedOnly = true;
};
// `block`, `blockSize` bytes long (nothing when null or shorter than a
// header), against `rules`.
std::optional<CheckedSource> CheckSource(const std::uint8_t* block, std::size_t blockSize, SourceRules rules);
std::optional<CheckedSource> CheckSource(const LockedBlock& locked, SourceRules rules);
// A block held by address (locked; `image` is its first byte): its size is
// that of the global block that starts there, nothing for another address.
std::optional<CheckedSource> CheckHeldSource(const void* image, SourceRules rules);

// A new zero-filled block of `bytes`, locked. Frees itself unless released.
// Made empty, it gets its block from Allocate (a decoder's record allocates
// it inside the frame that its library's error return may leave).
class NewBlock {
 public:
  NewBlock() = default;
  explicit NewBlock(std::uint32_t bytes) { Allocate(bytes); }
  // False when the block cannot be had or locked; call it once.
  bool Allocate(std::uint32_t bytes);
  ~NewBlock();
  NewBlock(const NewBlock&) = delete;
  NewBlock& operator=(const NewBlock&) = delete;

  explicit operator bool() const { return data_ != nullptr; }
  std::uint8_t* data() const { return data_; }
  // Unlocks the block and hands its handle to the caller.
  HGLOBAL Release();
  // Hands the block to the caller still locked (held by address from now).
  std::uint8_t* ReleaseLocked();

 private:
  HGLOBAL handle_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// Replaces the image held by address in `*image` (a locked block) with what
// `step` makes of it: unlocks it, runs the step on its handle, frees it and
// locks the new block in its place. When the step gives no block (or the new
// block cannot be locked) the old image is locked again and kept, and the
// result is false: the holder always ends with a valid image.
bool ReplaceImage(void** image, HGLOBAL (*step)(HGLOBAL));

// Unlocks and frees a block held by address.
void FreeHeldBlock(void* header);

}  // namespace dibload::dib
