// dibload bench: the whole load beside the reader alone and beside the least
// that any load must do, in one run. The reader alone is reached through the
// library's internal headers: this command alone does so.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "dib/dib_block.h"
#include "readers/bmp_reader.h"
#include "readers/gif_reader.h"
#include "readers/input_source.h"
#include "readers/jpeg_reader.h"
#include "readers/png_reader.h"
#include "tools/cli.h"
#include "tools/image_load.h"
#include "tools/input_bytes.h"
#include "tools/terminal.h"

namespace dibload::tools {

// The defaults told here, 24 bits and 20 loads, are those that Options in tools/cli.h starts with,
// so the two change together.
const char kBenchHelp[] =
    "usage: dibload bench INPUT [--bits N] [--scale N] [--memory] [--repeat N]\n"
    "\n"
    "Loads INPUT --repeat times and prints the median and least milliseconds\n"
    "of the whole load and of the reader alone (decode: from the input to the\n"
    "finished block, before any conversion or bitmap) and their ratio (load /\n"
    "decode), beside reading the file and, for a BMP, beside reading it into a\n"
    "block and making the device bitmap straight from it.\n"
    "\n"
    "  -b, --bits N     the depth wanted, as for convert. Default 24.\n"
    "  -m, --memory     time the memory load (the file is read once, untimed).\n"
    "      --scale N    with --memory, a JPEG decodes at 1/N of its size.\n"
    "  -r, --repeat N   loads to time, 1 to 100000. Default 20.\n";

namespace {

// kBmp is also the answer for an input that carries none of the other signatures.
enum class Format { kBmp, kJpeg, kPng, kGif };

// The reader that the any-image load picks, for the reader-alone timing.
Format FormatOf(const unsigned char* head, std::size_t size) {
  // The length is tested before memcmp, so a short input is never read past its end: 3 bytes "GIF"
  // fail the 4-byte test and fall through to kBmp.
  const auto starts = [&](const char* magic, std::size_t n) { return size >= n && std::memcmp(head, magic, n) == 0; };
  if (starts("\xFF\xD8", 2)) return Format::kJpeg;
  if (starts("\x89PNG", 4)) return Format::kPng;
  if (starts("GIF8", 4)) return Format::kGif;
  return Format::kBmp;
}

// While ok is false both times are 0 and mean nothing, so the ratios are guarded by it before they
// divide.
struct Timing {
  double median = 0, minimum = 0;
  bool ok = false;
};

// Runs work repeat times and keeps the times only if every run succeeded: a single failure gives a
// Timing with ok false. A repeat of 0 gives the same, which is how RunBench leaves out a
// measurement that does not apply.
template <class Work>
Timing Time(long repeat, Work work) {
  std::vector<double> ms;
  for (long i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  // With an even count this is the upper of the two middle times, not their mean: for 20 runs it
  // is index 10, the eleventh smallest.
  return {ms[ms.size() / 2], ms.front(), true};
}

void PrintTiming(const char* name, const Timing& t) {
  std::printf("%s median ms: %.3f\n", name, t.median);
  std::printf("%s min ms: %.3f\n", name, t.minimum);
}

// The reader alone: from the input to the finished block.
bool DecodeOnce(Format format, const char* name, const unsigned char* bytes, DWORD length, short bits, short scale) {
  short sourceBits = 0, continueFlag = 1, result = 0;
  void* block = nullptr;
  if (format == Format::kGif) {
    // TGif from the input to the finished block, as the GIF road runs it.
    readers::InputSource source(name, bytes, length, &result);
    TGif* gif =
        result == DIBLOAD_OK ? new (std::nothrow) TGif(source.FileStream(), source.MemoryAccess(), bits, nullptr, 0)
                             : nullptr;
    // A null gif stands for a source that did not open or an allocation that failed, and it ends
    // in the same null handle as a failed Decode. The source is declared before gif and outlives
    // it, for gif was given its stream.
    HGLOBAL handle = gif != nullptr ? gif->Decode() : nullptr;
    delete gif;
    if (handle == nullptr) return false;
    GlobalFree(handle);
    return true;
  }
  if (format == Format::kJpeg) {
    short isColor = 1;
    // Only the JPEG reader is given the scale; the PNG and BMP readers share one signature without
    // it, so one pointer serves both below.
    result = readers::ReadJpegImage(name, bytes, length, &isColor, scale, 0, bits, &block, &continueFlag, nullptr);
  } else {
    const auto reader = format == Format::kPng ? readers::ReadPngImage : readers::ReadBmpImage;
    result = reader(name, bytes, length, 0, &sourceBits, &block, bits, &continueFlag, nullptr);
  }
  if (result != DIBLOAD_OK) {
    // A reader can fail with a block already handed out, so the failure path has to free it, or
    // each failed run would leak one.
    if (block != nullptr) dib::FreeHeldBlock(block);
    return false;
  }
  // The readers hand back the block's locked address, not its handle: the handle is looked up from
  // it, then unlocked and freed. This freeing falls inside the timed run.
  HGLOBAL handle = GlobalHandle(block);
  GlobalUnlock(handle);
  GlobalFree(handle);
  return true;
}

// The least that any BMP load must do: the file into a global block and the
// device bitmap made from the DIB inside it.
bool ReadAndMakeBitmap(const std::string& path) {
  // Opened at its end, so that tellg gives the size. A file that does not open counts as -1 and is
  // refused by the next test.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  // 54 is the 14-byte file header and the 40-byte info header, so the offset field at bytes 10 to
  // 13 surely lies inside the block.
  if (size < 54) return false;
  HGLOBAL block = GlobalAlloc(GHND, static_cast<SIZE_T>(size));
  auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
  if (bytes == nullptr) return false;
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes), size);
  std::uint32_t offBits = 0;
  // Copied rather than read through a pointer, because offset 10 is not a multiple of 4.
  std::memcpy(&offBits, bytes + 10, 4);
  HBITMAP bitmap = nullptr;
  if (in.gcount() == size && offBits < size) {
    HDC dc = GetDC(nullptr);
    // The info header at offset 14 is not aligned: handed on as an address
    // only, the stand-in reads it byte by byte.
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(bytes + 14);
    bitmap = CreateDIBitmap(dc, header, CBM_INIT, bytes + offBits, reinterpret_cast<const BITMAPINFO*>(header),
                            DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
  }
  GlobalUnlock(block);
  GlobalFree(block);
  DeleteObject(bitmap);
  // The handle is already deleted here; it is compared with null only to tell whether a bitmap was
  // made.
  return bitmap != nullptr;
}

}  // namespace

// Checks the arguments, reads the input once, proves that one load works, and only then times the
// four kinds of work one after another, each for its own series of runs.
int RunBench(const Options& o) {
  if (o.inputs.size() != 1) {
    throw UsageError{o.inputs.empty() ? "bench: needs INPUT"
                                      : "bench: " + o.inputs[1] + ": an extra argument (one INPUT only)"};
  }
  if (o.scaleGiven && !o.memory) throw UsageError{"--scale: applies to JPEG images loaded with --memory only"};
  const std::string& path = o.inputs[0];
  // The whole file, read once and untimed: the memory load's input, and the
  // first bytes that name the reader.
  InputBytes bytes;
  int error = 0;
  if (!bytes.Read(path, &error)) {
    Say(path + ": " + std::to_string(DIBLOAD_E_CANNOT_OPEN) + ": " + CodeText(DIBLOAD_E_CANNOT_OPEN) + " (" +
        std::strerror(error) + ")");
    return kExitFailed;
  }
  const auto length = static_cast<DWORD>(bytes.size());
  const Format format = FormatOf(bytes.data(), bytes.size());
  // Standard input can be read only once, so it is timed as a memory load even without --memory.
  const bool memory = o.memory || path == "-";
  LoadRequest request;
  request.bits = o.bits;
  request.scale = o.scale;
  // Just one of name and input is non-null, and that choice tells both the whole load and the
  // reader alone where to read from.
  const char* name = memory ? nullptr : path.c_str();
  const unsigned char* input = memory ? bytes.data() : nullptr;
  const auto loadOnce = [&](short* code) {
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    *code = LoadAnyImage(name, input, length, request, &bitmap, &palette);
    // Both objects are deleted within the timed work, as the reader's block is in DecodeOnce, so
    // both sides of the ratio include their cleanup.
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (palette != nullptr) DeleteObject(palette);
    return *code == DIBLOAD_OK;
  };
  short code = 0;
  // One untimed load comes first, so that an input which cannot be loaded is reported with its
  // code instead of ending as a failed timing.
  if (!loadOnce(&code)) {
    Say(path + ": " + std::to_string(code) + ": " + CodeText(code));
    return kExitFailed;
  }
  const Timing load = Time(o.repeat, [&] { return loadOnce(&code); });
  const Timing decode = Time(o.repeat, [&] { return DecodeOnce(format, name, input, length, o.bits, o.scale); });
  // For standard input the count is 0, so nothing is run and the line below says why.
  const Timing read = Time(path == "-" ? 0 : o.repeat, [&] {
    InputBytes again;
    int ignored = 0;
    return again.Read(path, &ignored);
  });
  const Timing readAndBitmap = Time(format == Format::kBmp && path != "-" ? o.repeat : 0, [&] {
    return ReadAndMakeBitmap(path);
  });
  PrintTiming("load", load);
  PrintTiming("decode", decode);
  // A load median of 12 ms over a decode median of 8 ms prints 1.50: half as much again goes into
  // what follows the reader.
  if (load.ok && decode.ok) std::printf("load/decode ratio (median): %.2f\n", load.median / decode.median);
  if (read.ok) {
    PrintTiming("read file", read);
    std::printf("load / read file (median): %.2f\n", load.median / read.median);
  } else {
    std::printf("read file: the input cannot be read again as a plain file\n");
  }
  if (readAndBitmap.ok) {
    PrintTiming("read into a block + device bitmap", readAndBitmap);
    std::printf("load / (read + device bitmap) (median): %.2f\n", load.median / readAndBitmap.median);
  } else {
    std::printf("read into a block + device bitmap: the plain reference reads BMP files only, and this one not\n");
  }
  return kExitOk;
}

}  // namespace dibload::tools
