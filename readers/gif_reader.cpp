#include "readers/gif_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "dib/dib_block.h"
#include "platform/dib_formats.h"
#include "platform/heap.h"
#include "readers/picture_bound.h"
#include "readers/progress_scale.h"

using dibload::platform::HeapArray;

namespace {

constexpr int kMaxCodes = 4096;
constexpr unsigned kMaxCodeBits = 12;

// The decoder's reading: bytes from the file stream or the memory access.
class ByteSource {
 public:
  ByteSource(std::istream* file, TMemAccess* memory) : file_(file), memory_(memory) {}
  // Copies up to `count` bytes; returns how many there were.
  std::size_t Read(void* destination, std::size_t count) {
    if (memory_ != nullptr) return memory_->Read(destination, static_cast<DWORD>(count));
    if (file_ == nullptr) return 0;
    return static_cast<std::size_t>(file_->rdbuf()->sgetn(static_cast<char*>(destination),
                                                          static_cast<std::streamsize>(count)));
  }
  // The bytes left when the source knows (memory), else nothing.
  std::optional<std::size_t> Remaining() const {
    if (memory_ == nullptr) return std::nullopt;
    return memory_->Length() - memory_->Position();
  }
  // The next byte, or -1 at the end.
  int GetByte() {
    std::uint8_t byte = 0;
    return Read(&byte, 1) == 1 ? byte : -1;
  }

 private:
  std::istream* file_;
  TMemAccess* memory_;
};

// Passes over data sub-blocks to their terminator; false when the input
// ended first.
bool SkipSubBlocks(ByteSource& in) {
  std::uint8_t block[255];
  for (;;) {
    const int size = in.GetByte();
    if (size < 0) return false;
    if (size == 0) return true;
    if (in.Read(block, static_cast<std::size_t>(size)) < static_cast<std::size_t>(size)) return false;
  }
}

// The most data bytes that an image of `pixels` pixels can use. Every code
// but the clear and end codes gives at least one pixel, and a clear code
// right after another changes nothing: the image's codes are at most one a
// pixel, a clear code before each, and the end code, of 12 bits at most.
// Data past that cannot add a pixel (unless it repeats clear codes, which
// no encoder does) and is not read, so that a stream whose image data never
// ends is not held in memory without bound.
constexpr std::uint64_t MaxUsefulDataBytes(std::uint64_t pixels) {
  return ((2 * pixels + 1) * kMaxCodeBits + 7) / 8;
}

// How a reading of the image data ended.
enum class DataEnd {
  kComplete,     // at the terminator, or once the image could use no more
  kInputEnded,   // the input ended inside the data: what came is kept
  kNoMemory,     // the buffer could not grow
};

// The image's data sub-blocks, de-chunked into one buffer that grows as the
// data arrives (from memory, where the data cannot be longer than what is
// left of the block, one allocation serves), up to `keep` bytes.
struct ImageData {
  HeapArray<std::uint8_t> bytes;
  std::size_t used = 0, room = 0;

  DataEnd ReadFrom(ByteSource& in, std::size_t keep) {
    if (const auto remaining = in.Remaining()) {
      const std::size_t once = std::min(*remaining, keep);
      if (once > 0) {
        if (!bytes.Reset(once)) return DataEnd::kNoMemory;
        room = once;
      }
    }
    std::uint8_t block[255];
    for (;;) {
      const int size = in.GetByte();
      if (size < 0) return DataEnd::kInputEnded;
      if (size == 0) return DataEnd::kComplete;
      const std::size_t got = in.Read(block, static_cast<std::size_t>(size));
      const std::size_t kept = std::min(got, keep - used);
      if (used + kept > room) {
        const std::size_t grown = std::min(std::max({room * 2, used + kept, std::size_t{64} * 1024}), keep);
        HeapArray<std::uint8_t> bigger(grown);
        if (!bigger) return DataEnd::kNoMemory;
        if (used > 0) std::memcpy(bigger.get(), bytes.get(), used);
        bytes.swap(bigger);
        room = grown;
      }
      if (kept > 0) std::memcpy(bytes.get() + used, block, kept);
      used += kept;
      if (used == keep) return DataEnd::kComplete;
      if (got < static_cast<std::size_t>(size)) return DataEnd::kInputEnded;
    }
  }
};

struct ImageDescriptor {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
};

// Where decoded rows go: the image's row in decode order, turned into its
// place on the canvas, transparent pixels given the fill, then packed.
struct Canvas {
  std::uint8_t* pixels = nullptr;  // the block's first row
  std::uint32_t width = 0, height = 0, stride = 0;
  unsigned depth = 8;
  std::uint8_t fill = 0;
  int transparent = -1;
  unsigned indexLimit = 256;  // indices at or beyond it become 0

  void Fill() const {
    if (fill == 0) return;
    std::uint8_t pattern = fill;
    if (depth == 4) pattern = static_cast<std::uint8_t>(fill << 4 | fill);
    if (depth == 1) pattern = fill ? 0xFF : 0;
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* row = pixels + std::size_t{y} * stride;
      std::memset(row, pattern, (std::size_t{width} * depth + 7) / 8);
      // The padding of the row stays 0.
      if (depth < 8 && (width * depth) % 8 != 0) {
        const unsigned used = (width * depth) % 8;
        row[(width * depth) / 8] &= static_cast<std::uint8_t>(0xFF << (8 - used));
      }
    }
  }

  void PutRow(const std::uint8_t* indices, std::uint32_t count, std::uint32_t left, std::uint32_t canvasRow) const {
    std::uint8_t* row = pixels + std::size_t{height - 1 - canvasRow} * stride;
    if (depth == 8 && transparent < 0) {  // the common case: the row as it is
      std::memcpy(row + left, indices, count);
      return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      unsigned index = indices[i];
      if (static_cast<int>(index) == transparent) index = fill;
      if (index >= indexLimit) index = 0;
      const std::uint32_t x = left + i;
      if (depth == 8) {
        row[x] = static_cast<std::uint8_t>(index);
      } else if (depth == 4) {
        std::uint8_t& b = row[x / 2];
        b = static_cast<std::uint8_t>(x % 2 ? (b & 0xF0) | index : (b & 0x0F) | index << 4);
      } else {
        const auto bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
        row[x / 8] = static_cast<std::uint8_t>(index ? row[x / 8] | bit : row[x / 8] & ~bit);
      }
    }
  }
};

// The image's row for the n-th row decoded.
std::uint32_t InterlacedRow(std::uint32_t n, std::uint32_t height) {
  static const std::uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    const std::uint32_t rows = height > kStart[pass] ? (height - kStart[pass] + kStep[pass] - 1) / kStep[pass] : 0;
    if (n < rows) return kStart[pass] + n * kStep[pass];
    n -= rows;
  }
  return height;  // never reached for n < height
}

// Copies `count` bytes from an earlier part of the output to a later one,
// eight at a time: the source always ends at or before the destination, and
// the output has eight bytes of room past its end for the overrun.
inline void CopyEarlier(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  for (std::size_t i = 0; i < count; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, from + i, 8);
    std::memcpy(to + i, &chunk, 8);
  }
}

// LZW decoding of the image's data into `out` (the image's pixels in decode
// order, with 8 bytes of room after them), calling onRow(n) as row n fills.
// No string is walked back through a table: every table entry is a string
// that already stands in the output (the previous string and the first byte
// after it), so it is copied from there. Returns the rows completed; stops at
// the end code, at the end of the data, at a code that cannot be, or when
// onRow answers false.
template <class OnRow>
std::uint32_t DecodeLzw(const std::uint8_t* data, std::size_t size, unsigned minimumCodeSize, std::uint32_t width,
                        std::uint32_t height, std::uint8_t* out, OnRow&& onRow) {
  std::uint32_t position[kMaxCodes];  // where an entry's string stands in `out`
  std::uint16_t length[kMaxCodes];
  const unsigned clear = 1u << minimumCodeSize;
  const unsigned end = clear + 1;
  const std::size_t total = std::size_t{width} * height;
  unsigned next = clear + 2, codeSize = minimumCodeSize + 1;
  bool afterClear = true;
  std::size_t o = 0;               // pixels written
  std::size_t previousAt = 0;      // where the previous string starts
  unsigned previousLength = 0;
  std::uint32_t rows = 0;
  std::size_t rowEnd = width;  // where the row being filled ends in `out`
  std::uint64_t bits = 0;
  unsigned bitCount = 0;
  std::size_t at = 0;
  for (;;) {
    if (bitCount < codeSize) {
      // Refill with whole bytes: eight at a time while they last.
      if (at + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + at, 8);
        const unsigned take = (63 - bitCount) / 8;
        bits |= (word & ((std::uint64_t{1} << (8 * take)) - 1)) << bitCount;
        at += take;
        bitCount += 8 * take;
      } else {
        while (bitCount < codeSize && at < size) {
          bits |= std::uint64_t{data[at++]} << bitCount;
          bitCount += 8;
        }
        if (bitCount < codeSize) break;  // the data ends: what is decoded stays
      }
    }
    const unsigned code = static_cast<unsigned>(bits & ((1u << codeSize) - 1));
    bits >>= codeSize;
    bitCount -= codeSize;
    if (code == clear) {
      next = clear + 2;
      codeSize = minimumCodeSize + 1;
      afterClear = true;
      continue;
    }
    if (code == end) break;
    const std::size_t emitAt = o;
    unsigned emitLength;
    if (code < clear) {
      emitLength = 1;
      // Code sizes past 8 have literal codes past 255, indices that no
      // colour table holds: index 0, as any index the depth cannot hold.
      if (o < total) out[o] = static_cast<std::uint8_t>(code < 256 ? code : 0);
    } else if (!afterClear && code < next) {
      emitLength = length[code];
      CopyEarlier(out + o, out + position[code], std::min<std::size_t>(emitLength, total - o));
    } else if (!afterClear && code == next && next < kMaxCodes) {
      // The entry being made: the previous string and its own first byte.
      emitLength = previousLength + 1;
      const std::size_t fit = std::min<std::size_t>(previousLength, total - o);
      CopyEarlier(out + o, out + previousAt, fit);
      if (o + previousLength < total) out[o + previousLength] = out[previousAt];
    } else {
      break;  // a code that cannot be: what is decoded stays
    }
    if (!afterClear && next < kMaxCodes) {
      position[next] = static_cast<std::uint32_t>(previousAt);
      length[next] = static_cast<std::uint16_t>(previousLength + 1);
      ++next;
    }
    // The code size grows when the next entry would not fit (with a code
    // size of 1 already after the first code, whose entry 4 needs 3 bits);
    // at a full table it stays at 12 bits until a clear code (a deferred
    // clear).
    if (next >= (1u << codeSize) && codeSize < kMaxCodeBits) ++codeSize;
    afterClear = false;
    previousAt = emitAt;
    previousLength = emitLength;
    o = std::min<std::size_t>(o + emitLength, total);
    if (o >= rowEnd) {  // one or more rows are whole
      do {
        if (!onRow(rows++)) return rows;
        rowEnd += width;
      } while (rows < height && o >= rowEnd);
      if (rows == height) return rows;
    }
  }
  return rows;
}

}  // namespace

TGif::TGif(std::istream* file, TMemAccess* memory, short targetBits, ProgressCallback progress, short)
    : file_(file), memory_(memory), targetBits_(targetBits), progress_(progress) {}

TGif::~TGif() = default;

void* TGif::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return dibload::platform::HeapAllocate(bytes);
}

void TGif::operator delete(void* object) noexcept { dibload::platform::HeapRelease(object); }

HGLOBAL TGif::Decode() {
  using namespace dibload;
  ByteSource in(file_, memory_);
  std::uint8_t header[13];
  if (in.Read(header, 6) != 6 || std::memcmp(header, "GIF", 3) != 0) {
    errorCode_ = DIBLOAD_E_GIF_NOT_GIF;
    return nullptr;
  }
  if (in.Read(header + 6, 7) != 7) {
    errorCode_ = DIBLOAD_E_GIF_NO_IMAGE;
    return nullptr;
  }
  const std::uint32_t screenWidth = platform::Le16(header + 6), screenHeight = platform::Le16(header + 8);
  const std::uint8_t screenPacked = header[10], background = header[11];
  std::uint8_t globalTable[768] = {}, localTable[768] = {};
  unsigned globalEntries = 0, localEntries = 0;
  if (screenPacked & 0x80) {
    globalEntries = 2u << (screenPacked & 7);
    if (in.Read(globalTable, 3 * std::size_t{globalEntries}) != 3 * std::size_t{globalEntries}) {
      errorCode_ = DIBLOAD_E_GIF_NO_IMAGE;
      return nullptr;
    }
  }

  // The blocks up to the first image: a graphic control extension names the
  // transparent index; everything else is passed over.
  int transparent = -1;
  ImageDescriptor image;
  for (;;) {
    const int block = in.GetByte();
    if (block < 0 || block == 0x3B) {
      errorCode_ = DIBLOAD_E_GIF_NO_IMAGE;
      return nullptr;
    }
    if (block == 0x21) {
      const int label = in.GetByte();
      if (label == 0xF9) {
        std::uint8_t control[256] = {};
        const int size = in.GetByte();
        if (size < 0 || in.Read(control, static_cast<std::size_t>(size)) != static_cast<std::size_t>(size)) {
          errorCode_ = DIBLOAD_E_GIF_NO_IMAGE;
          return nullptr;
        }
        transparent = size >= 4 && (control[0] & 1) ? control[3] : -1;
        if (size == 0) continue;  // that byte was the terminator
      }
      if (label < 0 || !SkipSubBlocks(in)) {
        errorCode_ = DIBLOAD_E_GIF_NO_IMAGE;
        return nullptr;
      }
      continue;
    }
    if (block != 0x2C) continue;  // a stray byte
    std::uint8_t descriptor[9];
    if (in.Read(descriptor, 9) != 9) {
      errorCode_ = DIBLOAD_E_GIF_NO_IMAGE;
      return nullptr;
    }
    image = {platform::Le16(descriptor), platform::Le16(descriptor + 2), platform::Le16(descriptor + 4),
             platform::Le16(descriptor + 6), (descriptor[8] & 0x40) != 0};
    if (descriptor[8] & 0x80) {
      localEntries = 2u << (descriptor[8] & 7);
      if (in.Read(localTable, 3 * std::size_t{localEntries}) != 3 * std::size_t{localEntries}) {
        errorCode_ = DIBLOAD_E_GIF_CORRUPT;
        return nullptr;
      }
    }
    break;
  }
  const int minimumCodeSize = in.GetByte();
  if (minimumCodeSize < 0 || image.width == 0 || image.height == 0) {
    errorCode_ = DIBLOAD_E_GIF_CORRUPT;
    return nullptr;
  }
  // Code sizes 1 to 11 leave room in the 12-bit table for the clear and end
  // codes and for strings; 0 and 12 or more are no LZW that can be decoded.
  if (minimumCodeSize == 0 || minimumCodeSize >= static_cast<int>(kMaxCodeBits)) {
    errorCode_ = DIBLOAD_E_GIF_CODE_SIZE;
    return nullptr;
  }

  // The canvas: the screen, grown to hold the image, within the bound of
  // every picture; the image within it is bounded by its data below.
  const std::uint32_t width = std::max(screenWidth, image.left + image.width);
  const std::uint32_t height = std::max(screenHeight, image.top + image.height);
  if (!readers::WithinAbsoluteBound(width, height)) {
    errorCode_ = DIBLOAD_E_GIF_TOO_LARGE;
    return nullptr;
  }
  const std::uint8_t* table = localEntries > 0 ? localTable : globalTable;
  const unsigned entries = localEntries > 0    ? localEntries
                           : globalEntries > 0 ? globalEntries
                                               : std::min(1u << minimumCodeSize, 256u);
  const unsigned depth = entries <= 2 ? 1 : entries <= 16 ? 4 : 8;
  const std::uint32_t stride = *dib::RowStride(width, depth);
  // The common picture (8 bits, no transparency, the image the whole canvas,
  // rows without padding, not interlaced) is decoded straight into the
  // block's rows, top row first, which are turned bottom-up at the end; the
  // block then has 8 bytes more for the copies' overrun.
  const bool direct = depth == 8 && transparent < 0 && !image.interlaced && image.left == 0 && image.top == 0 &&
                      image.width == width && image.height == height && stride == width;
  const auto size = dib::CheckedSize(stride, height, dib::kHeaderSize + 4 * entries + (direct ? 8 : 0));

  // The image data first, as far as the image can use it: a few bytes can
  // name a huge image, which is refused when its data cannot make its
  // pixels, before anything of its size is allocated. An end inside the
  // data keeps what came; no memory to hold it is no end of the data.
  const std::uint64_t imagePixels = std::uint64_t{image.width} * image.height;
  ImageData data;
  const auto keep = static_cast<std::size_t>(
      std::min<std::uint64_t>(MaxUsefulDataBytes(imagePixels), static_cast<std::size_t>(-1)));
  if (data.ReadFrom(in, keep) == DataEnd::kNoMemory) {
    errorCode_ = DIBLOAD_E_NO_WORK_MEMORY;
    return nullptr;
  }
  if (!readers::DataCanMake(imagePixels, data.used, readers::kLzwPixelsPerByte, readers::kLzwPixelsPerByte)) {
    errorCode_ = DIBLOAD_E_GIF_TOO_LARGE;
    return nullptr;
  }
  // Otherwise the image's pixels in decode order, with room for the overrun.
  HeapArray<std::uint8_t> decoded;
  if (!direct && !decoded.Reset(static_cast<std::size_t>(imagePixels) + 8)) {
    errorCode_ = DIBLOAD_E_NO_WORK_MEMORY;
    return nullptr;
  }

  dib::NewBlock block(size ? *size : 0);
  if (!size || !block) {
    errorCode_ = DIBLOAD_E_NO_IMAGE_MEMORY;
    return nullptr;
  }
  dib::WriteHeader(block.data(), dib::MakeHeader(width, height, depth, stride, 0, 0, entries, 0));
  std::uint8_t* quads = block.data() + dib::kHeaderSize;
  for (unsigned i = 0; i < entries; ++i) {
    if (localEntries > 0 || globalEntries > 0) {
      quads[4 * i] = table[3 * i + 2];
      quads[4 * i + 1] = table[3 * i + 1];
      quads[4 * i + 2] = table[3 * i];
    } else {  // no table at all: a grey ramp
      std::memset(quads + 4 * i, static_cast<int>(i * 255 / (entries - 1)), 3);
    }
  }
  Canvas canvas;
  canvas.pixels = quads + 4 * entries;
  canvas.width = width;
  canvas.height = height;
  canvas.stride = stride;
  canvas.depth = depth;
  canvas.indexLimit = 1u << depth;
  canvas.transparent = transparent;
  const unsigned fill = globalEntries > 0 ? background : transparent >= 0 ? static_cast<unsigned>(transparent) : 0;
  canvas.fill = static_cast<std::uint8_t>(fill < canvas.indexLimit ? fill : 0);
  canvas.Fill();

  // About 25 calls an image, each with a percentage of its own, the last
  // after its last row.
  readers::ProgressPoints points(image.height, static_cast<short>(depth), targetBits_);
  std::uint8_t* out = direct ? canvas.pixels : decoded.get();
  const std::uint32_t rows = DecodeLzw(
      data.bytes.get(), data.used, static_cast<unsigned>(minimumCodeSize), image.width, image.height, out,
      [&](std::uint32_t n) {
        const std::uint32_t imageRow = image.interlaced ? InterlacedRow(n, image.height) : n;
        if (!direct) canvas.PutRow(out + std::size_t{n} * image.width, image.width, image.left, image.top + imageRow);
        const std::uint32_t done = n + 1;
        if (progress_ == nullptr) return true;
        const int percent = points.At(done);
        if (percent < 0) return true;
        continueFlag_ = progress_(percent);
        return continueFlag_ != 0;
      });
  if (rows == 0 && continueFlag_ != 0) {
    errorCode_ = DIBLOAD_E_GIF_CORRUPT;  // not one row: no picture to speak of
    return nullptr;
  }
  if (direct) {
    // What the decoding wrote past its last whole row is no pixel: the fill.
    const std::size_t whole = std::size_t{rows} * width;
    std::memset(out + whole, canvas.fill, std::size_t{width} * height - whole);
    for (std::uint32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      std::swap_ranges(out + std::size_t{top} * width, out + std::size_t{top + 1} * width,
                       out + std::size_t{bottom} * width);
    }
  }
  bitCount_ = static_cast<short>(depth);
  return block.Release();
}
