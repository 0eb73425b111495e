#include "readers/gif_reader.h"

#include <algorithm>
#include <cstring>

#include "dib/dib_block.h"
#include "platform/dib_formats.h"
#include "platform/heap.h"
#include "readers/progress_scale.h"

using dibload::platform::HeapArray;

namespace {

constexpr int kMaxCodes = 4096;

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
  // The next byte, or -1 at the end.
  int GetByte() {
    std::uint8_t byte = 0;
    return Read(&byte, 1) == 1 ? byte : -1;
  }

 private:
  std::istream* file_;
  TMemAccess* memory_;
};

// Reads data sub-blocks to their terminator (or the end of the input),
// appending their bytes to `out` when given. False when the input ended.
bool ReadSubBlocks(ByteSource& in, HeapArray<std::uint8_t>* out, std::size_t* used, std::size_t* room) {
  std::uint8_t block[255];
  for (;;) {
    const int size = in.GetByte();
    if (size < 0) return false;
    if (size == 0) return true;
    const std::size_t got = in.Read(block, static_cast<std::size_t>(size));
    if (out != nullptr && got > 0) {
      if (*used + got > *room) {
        const std::size_t grown = std::max<std::size_t>(*room * 2, 64 * 1024);
        HeapArray<std::uint8_t> bigger(grown);
        if (!bigger) return false;
        if (*used > 0) std::memcpy(bigger.get(), out->get(), *used);
        out->swap(bigger);
        *room = grown;
      }
      std::memcpy(out->get() + *used, block, got);
      *used += got;
    }
    if (got < static_cast<std::size_t>(size)) return false;
  }
}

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

// LZW decoding of the image's data into whole rows, emitted as they fill.
// Returns the rows completed; stops at the end code, at the end of the data,
// at a code that cannot be, or when `onRow` answers false.
template <class OnRow>
std::uint32_t DecodeLzw(const std::uint8_t* data, std::size_t size, unsigned minimumCodeSize, std::uint32_t width,
                        std::uint32_t height, std::uint8_t* row, OnRow&& onRow) {
  std::uint16_t prefix[kMaxCodes];
  std::uint8_t suffix[kMaxCodes];
  std::uint16_t length[kMaxCodes];
  std::uint8_t first[kMaxCodes];
  std::uint8_t string[kMaxCodes];
  const unsigned clear = 1u << minimumCodeSize;
  const unsigned end = clear + 1;
  for (unsigned c = 0; c < clear; ++c) {
    suffix[c] = first[c] = static_cast<std::uint8_t>(c);
    length[c] = 1;
  }
  unsigned next = clear + 2, codeSize = minimumCodeSize + 1;
  int previous = -1;
  std::uint32_t x = 0, rows = 0;
  std::uint64_t bits = 0;
  unsigned bitCount = 0;
  std::size_t at = 0;
  for (;;) {
    while (bitCount < codeSize) {
      if (at == size) return rows;  // the data ends: what is decoded stays
      bits |= std::uint64_t{data[at++]} << bitCount;
      bitCount += 8;
    }
    const unsigned code = static_cast<unsigned>(bits & ((1u << codeSize) - 1));
    bits >>= codeSize;
    bitCount -= codeSize;
    if (code == clear) {
      next = clear + 2;
      codeSize = minimumCodeSize + 1;
      previous = -1;
      continue;
    }
    if (code == end) return rows;
    unsigned emit = code;
    if (previous < 0) {
      if (code >= clear) return rows;  // no string to make it from
    } else if (next < kMaxCodes) {
      // The new entry: the previous string and the first byte of this one
      // (of the previous one itself when this code is the entry being made).
      if (code > next) return rows;
      const unsigned p = static_cast<unsigned>(previous);
      prefix[next] = static_cast<std::uint16_t>(p);
      suffix[next] = code == next ? first[p] : first[code];
      first[next] = first[p];
      length[next] = static_cast<std::uint16_t>(length[p] + 1);
      ++next;
      // The code size grows when the next entry would not fit; at a full
      // table it stays at 12 bits until a clear code (a deferred clear).
      if (next == (1u << codeSize) && codeSize < 12) ++codeSize;
    } else if (code >= kMaxCodes) {
      return rows;
    }
    previous = static_cast<int>(code);
    // The string of `emit`, written back to front: into the row when it
    // fits, else through a buffer of its own across the row ends.
    const unsigned n = length[emit];
    std::uint8_t* out = n <= width - x ? row + x : string;
    for (unsigned i = n; i-- > 1;) {
      out[i] = suffix[emit];
      emit = prefix[emit];
    }
    out[0] = static_cast<std::uint8_t>(emit);
    if (out != string) {
      x += n;
    } else {
      for (unsigned i = 0; i < n;) {
        const unsigned piece = std::min<unsigned>(n - i, width - x);
        std::memcpy(row + x, string + i, piece);
        x += piece;
        i += piece;
        if (x == width) {
          ++rows;
          x = 0;
          if (!onRow(rows - 1) || rows == height) return rows;
        }
      }
      continue;
    }
    if (x == width) {
      ++rows;
      x = 0;
      if (!onRow(rows - 1) || rows == height) return rows;
    }
  }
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
      if (label < 0 || !ReadSubBlocks(in, nullptr, nullptr, nullptr)) {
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
  if (minimumCodeSize < 2 || minimumCodeSize > 8 || image.width == 0 || image.height == 0) {
    errorCode_ = DIBLOAD_E_GIF_CORRUPT;
    return nullptr;
  }

  // The canvas: the screen, grown to hold the image.
  const std::uint32_t width = std::max(screenWidth, image.left + image.width);
  const std::uint32_t height = std::max(screenHeight, image.top + image.height);
  if (width > dibload::readers::kMaxGifSide || height > dibload::readers::kMaxGifSide ||
      std::uint64_t{width} * height > platform::kMaxPicturePixels) {
    errorCode_ = DIBLOAD_E_GIF_TOO_LARGE;
    return nullptr;
  }
  const std::uint8_t* table = localEntries > 0 ? localTable : globalTable;
  const unsigned entries = localEntries > 0 ? localEntries : globalEntries > 0 ? globalEntries : 1u << minimumCodeSize;
  const unsigned depth = entries <= 2 ? 1 : entries <= 16 ? 4 : 8;
  const std::uint32_t stride = *dib::RowStride(width, depth);
  const auto size = dib::CheckedSize(stride, height, dib::kHeaderSize + 4 * entries);

  HeapArray<std::uint8_t> data;
  std::size_t dataUsed = 0, dataRoom = 0;
  HeapArray<std::uint8_t> row(image.width);
  if (!row) {
    errorCode_ = DIBLOAD_E_NO_WORK_MEMORY;
    return nullptr;
  }
  ReadSubBlocks(in, &data, &dataUsed, &dataRoom);  // an end inside the data keeps what came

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

  // About 25 calls an image, after every step rows and after the last.
  const std::uint32_t step = std::max<std::uint32_t>(image.height / 25, 1);
  const std::uint32_t rows = DecodeLzw(
      data.get(), dataUsed, static_cast<unsigned>(minimumCodeSize), image.width, image.height, row.get(),
      [&](std::uint32_t n) {
        const std::uint32_t imageRow = image.interlaced ? InterlacedRow(n, image.height) : n;
        canvas.PutRow(row.get(), image.width, image.left, image.top + imageRow);
        const std::uint32_t done = n + 1;
        if (progress_ == nullptr || (done % step != 0 && done != image.height)) return true;
        continueFlag_ = progress_(
            dibload::readers::ReadingPercent(done, image.height, static_cast<short>(depth), targetBits_));
        return continueFlag_ != 0;
      });
  if (rows == 0 && continueFlag_ != 0) {
    errorCode_ = DIBLOAD_E_GIF_CORRUPT;  // not one row: no picture to speak of
    return nullptr;
  }
  bitCount_ = static_cast<short>(depth);
  return block.Release();
}
