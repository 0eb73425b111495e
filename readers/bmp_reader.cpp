#include "readers/bmp_reader.h"

#include <algorithm>
#include <cstring>

#include "dib/dib_block.h"
#include "report/show_error.h"
#include "platform/heap.h"
#include "platform/dib_formats.h"
#include "readers/input_source.h"
#include "readers/progress_scale.h"

namespace dibload::readers {
namespace {

using platform::Le16;
using platform::Le32;

constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kCoreHeaderBytes = 12;
constexpr std::uint32_t kLongestHeaderBytes = 124;
constexpr std::uint32_t kMaskBytes = 12;
constexpr std::uint32_t kMaxColorSlots = 3 + 256;

// What the headers say, before anything is allocated.
struct BmpLayout {
  BITMAPINFOHEADER header{};  // as it will stand in the block
  bool topDown = false;
  std::uint32_t entrySize = 4;     // bytes per colour entry in the file
  std::uint32_t maskSlots = 0;     // bit-field masks at the head of the table
  std::uint32_t masks[3] = {};
  std::uint64_t tableStart = 0;    // file offset of the colour entries
  std::uint32_t entriesInFile = 0; // colour entries to read from there
  std::uint32_t slots = 0;         // 4-byte entries in the block's table
  std::uint64_t pixelStart = 0;    // file offset of the pixel data
  std::uint32_t stride = 0;
  std::uint32_t pixelBytes = 0;    // in the block
  std::uint32_t prefixBytes = 0;   // header and table in the block
  std::uint32_t blockBytes = 0;
};

bool IsRle(const BITMAPINFOHEADER& h) { return h.biCompression == BI_RLE8 || h.biCompression == BI_RLE4; }

// Reads the info header, any of the Windows and OS/2 forms, into the 40-byte
// header of the block; false for a depth or compression that cannot be loaded.
// `raw` receives the header's first bytes (its masks, for longer headers).
bool ReadInfoHeader(InputSource& input, BmpLayout* layout, std::uint8_t (&raw)[kLongestHeaderBytes]) {
  if (input.Read(raw, 4) != 4) return false;
  const std::uint32_t headerBytes = Le32(raw);
  if (headerBytes != kCoreHeaderBytes && (headerBytes < 16 || headerBytes > 0xFFFF)) return false;
  const std::uint32_t readable = std::min(headerBytes, kLongestHeaderBytes);
  if (input.Read(raw + 4, readable - 4) != readable - 4) return false;

  BITMAPINFOHEADER& h = layout->header;
  std::int64_t height = 0;
  if (headerBytes == kCoreHeaderBytes) {
    h.biWidth = Le16(raw + 4);
    height = Le16(raw + 6);
    h.biBitCount = Le16(raw + 10);
    layout->entrySize = 3;
  } else {
    // OS/2 2.x headers shorter than 40 bytes are the same fields, cut short.
    h.biWidth = static_cast<LONG>(Le32(raw + 4));
    height = static_cast<std::int32_t>(Le32(raw + 8));
    h.biBitCount = Le16(raw + 14);
    h.biCompression = Le32(raw + 16);
    h.biXPelsPerMeter = static_cast<LONG>(Le32(raw + 24));
    h.biYPelsPerMeter = static_cast<LONG>(Le32(raw + 28));
    h.biClrUsed = Le32(raw + 32);
    h.biSizeImage = Le32(raw + 20);
    h.biClrImportant = Le32(raw + 36);
  }
  h.biSize = dib::kHeaderSize;
  h.biPlanes = 1;
  layout->topDown = height < 0;
  height = height < 0 ? -height : height;
  if (h.biWidth < 1 || height < 1 || height > 0x7FFFFFFF) return false;
  h.biHeight = static_cast<LONG>(height);

  const unsigned bits = h.biBitCount;
  switch (bits) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return false;
  }
  switch (h.biCompression) {
    case BI_RGB: break;
    case BI_RLE8: if (bits != 8 || layout->topDown) return false; break;
    case BI_RLE4: if (bits != 4 || layout->topDown) return false; break;
    case BI_BITFIELDS: if (bits != 16 && bits != 32) return false; break;
    default: return false;
  }
  layout->tableStart = kFileHeaderBytes + std::uint64_t{headerBytes};
  return true;
}

// Finds the bit-field masks and the colour entries, and where the pixels
// begin; false for unusable masks.
bool LocateColorTable(InputSource& input, const std::uint8_t (&fileHeader)[kFileHeaderBytes],
                      const std::uint8_t (&raw)[kLongestHeaderBytes], BmpLayout* layout) {
  BITMAPINFOHEADER& h = layout->header;
  const unsigned bits = h.biBitCount;
  if (h.biCompression == BI_BITFIELDS) {
    layout->maskSlots = 3;
    if (layout->tableStart >= kFileHeaderBytes + 52) {  // the masks are in the header
      for (int i = 0; i < 3; ++i) layout->masks[i] = Le32(raw + 40 + 4 * i);
    } else {
      std::uint8_t masks[kMaskBytes];
      if (!input.SeekFromStart(layout->tableStart) || input.Read(masks, kMaskBytes) != kMaskBytes) return false;
      for (int i = 0; i < 3; ++i) layout->masks[i] = Le32(masks + 4 * i);
      layout->tableStart += kMaskBytes;
    }
    for (std::uint32_t mask : layout->masks) {
      if (!platform::IsUsableMask(mask, bits)) return false;
    }
  }

  // The colour entries: biClrUsed when given, else as many as fit between the
  // headers and the pixels, else the depth's full table. Never more than 256.
  const std::uint32_t offBits = Le32(fileHeader + 10);
  const bool offBitsSane = offBits >= layout->tableStart;
  const std::uint64_t gapEntries = offBitsSane ? (offBits - layout->tableStart) / layout->entrySize : 0;
  const std::uint32_t room = bits <= 8 ? 1u << bits : 256u;
  const std::uint32_t defaultEntries = bits <= 8 ? room : 0u;
  std::uint32_t entries = defaultEntries;
  if (h.biClrUsed != 0) {
    entries = std::min<std::uint32_t>(h.biClrUsed, room);
  } else if (gapEntries > 0) {
    entries = static_cast<std::uint32_t>(std::min<std::uint64_t>(gapEntries, room));
  }
  // A bfOffBits that points into the headers is not believed: the pixels then
  // follow the table.
  layout->entriesInFile = offBitsSane ? static_cast<std::uint32_t>(std::min<std::uint64_t>(entries, gapEntries)) : entries;
  layout->pixelStart = offBitsSane ? offBits : layout->tableStart + std::uint64_t{entries} * layout->entrySize;
  layout->slots = layout->maskSlots + entries;
  const bool tableImplied = h.biClrUsed == 0 && gapEntries == 0 && layout->slots == defaultEntries;
  h.biClrUsed = tableImplied ? 0 : layout->slots;
  return true;
}

// The most bytes of run-length data that can still paint a picture of
// width x height: a run of one pixel, or a delta that moves one, takes 2 or
// 4 bytes for a pixel, and each row ends with its 2-byte code; whatever
// follows can only repeat codes that change nothing.
std::uint64_t RleBytesThatCanPaint(std::uint64_t width, std::uint64_t height) {
  return 4 * width * height + 2 * height + 2;
}

// The plain rows of the picture in bytes, when they fit in 32 bits.
std::optional<std::uint32_t> PlainBytes(const BITMAPINFOHEADER& h) {
  const std::uint64_t stride = platform::DibRowBytes(static_cast<std::uint32_t>(h.biWidth), h.biBitCount);
  return dib::CheckedSize(stride, static_cast<std::uint32_t>(h.biHeight));
}

// A picture refused whatever its data: more pixels than the bound, or rows
// that no block can hold.
bool BeyondBound(const BITMAPINFOHEADER& h) {
  const auto plainBytes = PlainBytes(h);
  return !plainBytes || *plainBytes > kMaxBlockBytes ||
         std::uint64_t(h.biWidth) * std::uint64_t(h.biHeight) > platform::kMaxPicturePixels;
}

// Sizes the pixel data and the block, the input at the start of the pixels:
// -90 when the input cannot fill enough of it, -86 for a block beyond
// kMaxBlockBytes, -91 when there is no memory to hold a stream as far as the
// picture can use it.
short SizePixelData(InputSource& input, const std::uint8_t (&fileHeader)[kFileHeaderBytes], BmpLayout* layout) {
  BITMAPINFOHEADER& h = layout->header;
  const std::uint64_t stride = platform::DibRowBytes(static_cast<std::uint32_t>(h.biWidth), h.biBitCount);
  const auto plainBytes = PlainBytes(h);
  const bool beyondBound = BeyondBound(h);
  const std::uint32_t fileSize = Le32(fileHeader + 2);
  const std::uint64_t declared = fileSize > layout->pixelStart ? fileSize - layout->pixelStart : 0;

  // How much input there is, counted no further than the picture can use:
  // its rows, or its run-length data up to bfSize (or a byte more than a
  // block can hold). A stream is held from here (the headers, the table and
  // any gap before the pixels have been read) only that far, and run-length
  // data on it no further than codes can still paint.
  std::optional<std::uint64_t> length;
  if (beyondBound) {
    length = input.KnownLength();  // a stream has been refused before
    if (!length) return DIBLOAD_E_NO_IMAGE_MEMORY;
  } else {
    std::uint64_t usable = *plainBytes;
    if (IsRle(h)) {
      usable = declared > 0 ? std::min<std::uint64_t>(declared, kMaxBlockBytes + 1) : kMaxBlockBytes + 1;
      if (!input.KnownLength()) {
        usable = std::min(usable, RleBytesThatCanPaint(std::uint64_t(h.biWidth), std::uint64_t(h.biHeight)));
      }
    }
    length = input.Length(layout->pixelStart + usable);
    if (!length) return DIBLOAD_E_NO_WORK_MEMORY;
  }
  const std::uint64_t available = *length > layout->pixelStart ? *length - layout->pixelStart : 0;
  if (IsRle(h)) {
    // Run-length data up to the end that bfSize gives, or of the input.
    const std::uint64_t bytes = declared > 0 && declared <= available ? declared : available;
    if (bytes == 0) return DIBLOAD_E_NOT_BMP;
    if (bytes > kMaxBlockBytes) return DIBLOAD_E_NO_IMAGE_MEMORY;
    layout->pixelBytes = static_cast<std::uint32_t>(bytes);
    // The size of the run-length data is the one thing a decoder cannot
    // find out for itself: it must be what the block holds.
    h.biSizeImage = layout->pixelBytes;
  } else {
    // A file cut short loads with the missing rows zero, as long as it holds
    // at least half of its pixel data: the block never exceeds twice the
    // input, whatever the header claims.
    if (!plainBytes || available * 2 < *plainBytes) return DIBLOAD_E_NOT_BMP;
    layout->pixelBytes = *plainBytes;
  }
  // What is left is a picture that is there but too large to hold, in the
  // block or (run lengths decoded) in its plain rows. Run lengths that would
  // grow more than kMaxRleGrowth times beyond kRleFloorBytes are refused
  // too: end-of-line and delta codes let a few bytes describe any size.
  if (beyondBound ||
      (IsRle(h) && *plainBytes > std::max<std::uint64_t>(kRleFloorBytes, kMaxRleGrowth * layout->pixelBytes))) {
    return DIBLOAD_E_NO_IMAGE_MEMORY;
  }
  layout->stride = static_cast<std::uint32_t>(stride);
  layout->prefixBytes = dib::kHeaderSize + 4 * layout->slots;
  const auto block = dib::CheckedSize(1, layout->prefixBytes, layout->pixelBytes);
  if (!block || *block > kMaxBlockBytes) return DIBLOAD_E_NO_IMAGE_MEMORY;
  layout->blockBytes = *block;
  return DIBLOAD_OK;
}

// Works out from the headers where the table and the pixels lie: 1, or the
// code of the refusal. On a stream, where only the absolute bound holds, a
// picture beyond it is refused here, before any more of it is read.
short ReadLayout(InputSource& input, const std::uint8_t (&fileHeader)[kFileHeaderBytes], BmpLayout* layout) {
  std::uint8_t raw[kLongestHeaderBytes] = {};
  if (!ReadInfoHeader(input, layout, raw) || !LocateColorTable(input, fileHeader, raw, layout)) {
    return DIBLOAD_E_NOT_BMP;
  }
  if (!input.KnownLength() && BeyondBound(layout->header)) return DIBLOAD_E_NO_IMAGE_MEMORY;
  return DIBLOAD_OK;
}

// The block's colour table as it will stand in the block (`table`, room for
// the layout's slots). Every byte of it is written here: entries that the
// file has no room for (pixels right after the header, fewer entries stored
// than biClrUsed) and entries cut short by the end of the input are black.
void ReadColorTable(InputSource& input, const BmpLayout& layout, std::uint8_t* table) {
  std::memset(table, 0, 4 * std::size_t{layout.slots});
  for (std::uint32_t i = 0; i < layout.maskSlots; ++i) std::memcpy(table + 4 * i, &layout.masks[i], 4);
  table += 4 * layout.maskSlots;
  std::uint8_t entries[256 * 4] = {};
  const std::size_t wanted = std::size_t{layout.entriesInFile} * layout.entrySize;
  if (wanted > 0 && input.SeekFromStart(layout.tableStart)) input.Read(entries, wanted);  // short: stays zero
  for (std::uint32_t i = 0; i < layout.entriesInFile; ++i) {
    const std::uint8_t* e = entries + i * layout.entrySize;
    table[4 * i] = e[0];
    table[4 * i + 1] = e[1];
    table[4 * i + 2] = e[2];
    table[4 * i + 3] = 0;
  }
}

// Places `count` pixel bytes that start `offset` bytes into the file's pixel
// data; top-down files land row by row in bottom-up order.
void PlacePixels(const BmpLayout& layout, std::uint8_t* pixels, std::uint64_t offset, const std::uint8_t* data,
                 std::size_t count) {
  if (!layout.topDown) {
    std::memcpy(pixels + offset, data, count);
    return;
  }
  const std::uint32_t height = static_cast<std::uint32_t>(layout.header.biHeight);
  while (count > 0) {
    const std::uint64_t row = offset / layout.stride;
    const std::uint64_t column = offset % layout.stride;
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, layout.stride - column));
    std::memcpy(pixels + (height - 1 - row) * layout.stride + column, data, piece);
    offset += piece;
    data += piece;
    count -= piece;
  }
}

bool RleDataFits(const BmpLayout& layout, const std::uint8_t* block) {
  const BITMAPINFOHEADER& h = layout.header;
  return platform::WalkRle(block + layout.prefixBytes, layout.pixelBytes, static_cast<std::uint32_t>(h.biWidth),
                           static_cast<std::uint32_t>(h.biHeight), h.biCompression == BI_RLE8 ? 8 : 4,
                           [](std::uint32_t, std::uint32_t, unsigned) {});
}

}  // namespace

short ReadBmpImage(const char* fileName, const void* buffer, DWORD bufferLength, short showErrors, short* sourceBits,
                   void** dibOut, short targetBits, short* continueFlag, ProgressCallback progress) {
  short code = DIBLOAD_OK;
  InputSource input(fileName, buffer, bufferLength, &code);
  if (code != DIBLOAD_OK) return ShowAndReturn(code, showErrors);

  std::uint8_t fileHeader[kFileHeaderBytes];
  if (input.Read(fileHeader, sizeof fileHeader) != sizeof fileHeader || fileHeader[0] != 'B' || fileHeader[1] != 'M') {
    return ShowAndReturn(DIBLOAD_E_NOT_BMP, showErrors);
  }
  BmpLayout layout;
  if (const short refused = ReadLayout(input, fileHeader, &layout); refused != DIBLOAD_OK) {
    return ShowAndReturn(refused, showErrors);
  }
  const BITMAPINFOHEADER& h = layout.header;
  *sourceBits = static_cast<short>(h.biBitCount);

  // The table first, then on to the pixels: a stream passes over a gap
  // before them rather than holding it.
  std::uint8_t prefix[dib::kHeaderSize + 4 * kMaxColorSlots];
  ReadColorTable(input, layout, prefix + dib::kHeaderSize);
  if (!input.SeekFromStart(layout.pixelStart)) return ShowAndReturn(DIBLOAD_E_NOT_BMP, showErrors);
  if (const short refused = SizePixelData(input, fileHeader, &layout); refused != DIBLOAD_OK) {
    return ShowAndReturn(refused, showErrors);
  }
  dib::WriteHeader(prefix, layout.header);

  dib::NewBlock newBlock(layout.blockBytes);  // freed on every path that does not hand it over
  if (!newBlock) return ShowAndReturn(DIBLOAD_E_NO_IMAGE_MEMORY, showErrors);
  std::uint8_t* block = newBlock.data();
  auto* work = static_cast<std::uint8_t*>(platform::HeapAllocate(kBmpChunkBytes));
  if (work == nullptr) return ShowAndReturn(DIBLOAD_E_NO_WORK_MEMORY, showErrors);

  // The block is filled front to back in chunks of the work buffer's size,
  // with a progress call after each: its header and table from `prefix`, the
  // pixels from the input. Bytes that the input cannot deliver stay zero.
  const std::uint64_t size = layout.blockBytes;
  bool inputLeft = true;
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t end = std::min<std::uint64_t>(done + kBmpChunkBytes, size);
    if (done < layout.prefixBytes) {
      std::memcpy(block + done, prefix + done, static_cast<std::size_t>(std::min<std::uint64_t>(end, layout.prefixBytes) - done));
    }
    const std::uint64_t pixelFrom = std::max<std::uint64_t>(done, layout.prefixBytes);
    if (inputLeft && end > pixelFrom) {
      const std::size_t delivered = input.Read(work, static_cast<std::size_t>(end - pixelFrom));
      PlacePixels(layout, block + layout.prefixBytes, pixelFrom - layout.prefixBytes, work, delivered);
      inputLeft = delivered == end - pixelFrom;
    }
    done = end;
    if (progress != nullptr) {
      *continueFlag = progress(ReadingPercent(done, size, *sourceBits, targetBits));
      if (*continueFlag == 0) break;
    }
  }
  platform::HeapRelease(work);

  if (IsRle(h) && !RleDataFits(layout, block)) return ShowAndReturn(DIBLOAD_E_NOT_BMP, showErrors);
  *dibOut = newBlock.ReleaseLocked();
  return DIBLOAD_OK;
}

short ReadBmpHeaders(InputSource& input, BmpHeaderFacts* facts) {
  std::uint8_t fileHeader[kFileHeaderBytes];
  if (input.Read(fileHeader, sizeof fileHeader) != sizeof fileHeader || fileHeader[0] != 'B' || fileHeader[1] != 'M') {
    return DIBLOAD_E_NOT_BMP;
  }
  BmpLayout layout;
  if (const short refused = ReadLayout(input, fileHeader, &layout); refused != DIBLOAD_OK) return refused;
  const BITMAPINFOHEADER& h = layout.header;
  const unsigned bits = h.biBitCount;
  facts->width = static_cast<std::uint32_t>(h.biWidth);
  facts->height = static_cast<std::uint32_t>(h.biHeight);
  facts->deliveredBits = static_cast<short>(bits > 8 ? 24 : bits);
  facts->deliveredColors = h.biClrUsed != 0 ? h.biClrUsed - layout.maskSlots : bits <= 8 ? 1u << bits : 0u;
  return DIBLOAD_OK;
}

}  // namespace dibload::readers
