// Every load entry point behind one call, for the suites that sweep inputs
// through all of them: a format, a road (a named file or the caller's
// memory), the request's parameters, and what came back, read into plain
// values and released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace dibload::test {

enum class Format { kBmp, kPng, kJpeg, kGif };
enum class Road { kFile, kMemory };

inline constexpr Format kEveryFormat[] = {Format::kBmp, Format::kPng, Format::kJpeg, Format::kGif};
const char* NameOf(Format format);
const char* NameOf(Road road);
// The format a file's extension names (.bmp, .png, .jpg/.jpeg, .gif).
bool FormatOfPath(const std::filesystem::path& path, Format* format);

// Outputs as a caller sets them before a load, so that a write to them after
// a failure shows.
inline HBITMAP const kUntouchedBitmap = reinterpret_cast<HBITMAP>(std::uintptr_t{0xB1B1});

struct LoadRequestFor {
  short targetBits = 24;
  short quantizeOption = 0;
  HPALETTE callerPalette = nullptr;  // read only, never deleted by the load
  ProgressCallback progress = nullptr;
  short showErrors = 0;
};

struct LoadResult {
  short code = 0;
  bool bitmapUntouched = true;   // *bitmapOut still as the caller left it
  bool paletteUntouched = true;  // *paletteInOut still the caller's
  bool madeBitmap = false;       // a bitmap handle came back
  bool madePalette = false;      // a palette of the load's own came back
  Rgb picture;                   // the bitmap read back at 24 bits
  int bitmapBits = 0;            // the bitmap's depth
};

// Runs the load and deletes whatever it made. `path` is read by the file
// road, `bytes` by the memory one (JPEG at full scale).
LoadResult LoadThrough(Format format, Road road, const std::filesystem::path& path, const Bytes& bytes,
                       const LoadRequestFor& request);

// The box's text for a result code, as ShowLoadError shows it.
std::string BoxTextOf(short code);

}  // namespace dibload::test
