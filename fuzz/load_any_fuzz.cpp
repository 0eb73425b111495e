// Any bytes through the load that their first bytes call for (BM, the PNG
// signature, FF D8, GIF; anything else through a load picked by its length),
// from a file and from memory. The input's length picks the request, so that
// a byte's mutation keeps it: every targetBits (0, 1, 4, 8, 24), with and
// without the caller's palette, either quantize option, a stop at one of
// several progress calls, and showErrors 1. PNG checksums are mended before
// the load, so that mutations reach the decoder rather than the CRC check.
//
// Both loads must agree on the code and the picture (a picture that depends
// on memory the file did not fill does not), a failure must leave the
// outputs alone and show exactly one box (an image at most one), and nothing
// may be left behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "platform/testing.h"
#include "tests/support/mutations.h"

namespace {

HBITMAP const kUntouched = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});

enum class Format { kBmp, kPng, kJpeg, kGif };

Format FormatOf(const dibload::mutations::Bytes& bytes) {
  switch (dibload::mutations::KindOf(bytes)) {
    case dibload::mutations::Kind::kBmp: return Format::kBmp;
    case dibload::mutations::Kind::kPng: return Format::kPng;
    case dibload::mutations::Kind::kJpeg: return Format::kJpeg;
    case dibload::mutations::Kind::kGif: return Format::kGif;
    default: return static_cast<Format>(bytes.size() % 4);
  }
}

// Answers go on until the stop's call, then 0 (0: never stop).
int stopAt = 0;
int calls = 0;
short DIBLOAD_CDECL Progress(int) { return ++calls == stopAt ? 0 : 1; }

HPALETTE CallerPalette() {
  alignas(LOGPALETTE) std::uint8_t storage[sizeof(LOGPALETTE) + 16 * sizeof(PALETTEENTRY)] = {};
  auto* palette = reinterpret_cast<LOGPALETTE*>(storage);
  palette->palVersion = 0x300;
  palette->palNumEntries = 16;
  for (int i = 0; i < 16; ++i) palette->palPalEntry[i] = PALETTEENTRY{BYTE(i * 17), BYTE(255 - i * 9), BYTE(i * 5), 0};
  return CreatePalette(palette);
}

struct Request {
  short targetBits;
  short quantizeOption;
  bool callerPalette;
};

struct Result {
  short code = 0;
  bool untouched = true;
  int bits = 0;
  std::vector<std::uint8_t> pixels;  // read back at 24 bits
  int width = 0, height = 0;
  std::size_t boxes = 0;
};

std::vector<std::uint8_t> ReadBack(HBITMAP bitmap, int* width, int* height, int* bits) {
  BITMAP record{};
  if (GetObjectA(bitmap, sizeof record, &record) != sizeof record) std::abort();
  *width = record.bmWidth;
  *height = record.bmHeight;
  *bits = record.bmBitsPixel;
  const std::size_t stride = (std::size_t(record.bmWidth) * 3 + 3) / 4 * 4;
  std::vector<std::uint8_t> rows(stride * std::size_t(record.bmHeight));
  BITMAPINFO info{};
  info.bmiHeader = {40, record.bmWidth, record.bmHeight, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  HDC dc = GetDC(nullptr);
  const int lines = GetDIBits(dc, bitmap, 0, UINT(record.bmHeight), rows.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  if (lines != record.bmHeight) std::abort();  // every bitmap that a load makes reads back whole
  return rows;
}

Result Load(Format format, bool fromFile, const char* path, const dibload::mutations::Bytes& bytes, const Request& r,
            HPALETTE caller) {
  HBITMAP bitmap = kUntouched;
  HPALETTE palette = r.callerPalette ? caller : nullptr;
  const HPALETTE given = palette;
  const void* data = bytes.empty() ? nullptr : bytes.data();
  const auto length = static_cast<DWORD>(bytes.size());
  calls = 0;
  Result out;
  switch (format) {
    case Format::kBmp:
      out.code = fromFile ? LoadBmpFile(path, r.targetBits, r.quantizeOption, &bitmap, &palette, Progress, 1)
                          : LoadBmpMemory(data, length, r.targetBits, r.quantizeOption, &bitmap, &palette, Progress, 1);
      break;
    case Format::kPng:
      out.code = fromFile ? LoadPngFile(path, r.targetBits, r.quantizeOption, &bitmap, &palette, Progress, 1)
                          : LoadPngMemory(data, length, r.targetBits, r.quantizeOption, &bitmap, &palette, Progress, 1);
      break;
    case Format::kJpeg:
      out.code = fromFile ? LoadJpegFile(path, r.targetBits, r.quantizeOption, &bitmap, &palette, Progress, 1)
                          : LoadJpegMemory(data, length, r.targetBits, 1, r.quantizeOption, &bitmap, &palette,
                                           Progress, 1);
      break;
    case Format::kGif:
      out.code = fromFile ? LoadGifFile(path, r.targetBits, r.quantizeOption, &bitmap, &palette, Progress, 1)
                          : LoadGifMemory(data, length, r.targetBits, r.quantizeOption, &bitmap, &palette, Progress, 1);
      break;
  }
  out.boxes = dibload::testing::TakeMessageBoxes().size();
  if (out.code == DIBLOAD_OK) {
    if (bitmap == kUntouched || bitmap == nullptr) std::abort();  // 1 always comes with a bitmap
    if (out.boxes > 1) std::abort();
    out.pixels = ReadBack(bitmap, &out.width, &out.height, &out.bits);
    DeleteObject(bitmap);
    if (palette != given) DeleteObject(palette);
  } else {
    if (bitmap != kUntouched || palette != given) std::abort();  // outputs written after a failure
    if (out.boxes != 1) std::abort();                           // one box for a failure
    // Only a JPEG whose header cannot be read gives a code of 0 or more.
    if (out.code > 0 && format != Format::kJpeg) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dibload::testing::RecordMessageBoxes(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dibload::mutations::Bytes bytes(data, data + size);
  dibload::mutations::MendPngChecksums(bytes);
  // A GIF canvas is bounded by the absolute limit only (2^29 pixels): a few
  // bytes may rightly ask for gigabytes, past the fuzzer's memory limit.
  // Canvases beyond 2^22 pixels (4 Mi) are passed over, to keep runs quick.
  if (dibload::mutations::GifCanvasPixels(bytes) > (std::uint64_t{1} << 22)) return 0;
  const Format format = FormatOf(bytes);
  static const short kDepths[] = {24, 8, 4, 1, 0};
  static const int kStops[] = {0, 0, 0, 1, 2, 5, 13, 30};
  const Request request{kDepths[size % 5], static_cast<short>((size / 5) % 2), (size / 10) % 2 == 1};
  stopAt = kStops[(size / 20) % 8];

  // The system's temporary directory, a file a process.
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("dibload_load_any_" + std::to_string(getpid()))).string();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  } else {
    std::abort();
  }

  const auto before = dibload::testing::Live();
  HPALETTE caller = CallerPalette();
  const Result file = Load(format, true, path.c_str(), bytes, request, caller);
  const Result memory = Load(format, false, path.c_str(), bytes, request, caller);
  DeleteObject(caller);
  if (!(dibload::testing::Live() == before)) std::abort();  // a leak
  if (file.code != memory.code) std::abort();
  if (file.pixels != memory.pixels || file.bits != memory.bits || file.width != memory.width) std::abort();
  return 0;
}
