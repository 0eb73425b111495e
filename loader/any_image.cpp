// The loads of any image: the format from the first bytes, then the road of
// that format's own entry point; the DIB loads, which end with the block
// instead of a bitmap; and the loads with options.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "loader/format_roads.h"
#include "readers/image_format.h"
#include "report/show_error.h"

namespace dibload {
namespace {

using readers::ImageFormat;

// A file that cannot be opened fails as the entry points fail on it: after
// the outputs are checked, shown once. A file that cannot seek is held whole
// and loaded from memory (its first bytes cannot be read twice). Any other
// input takes its format's road (the unknown one included).
short LoadAny(const LoadInput& input, const LoadRequest& request, const LoadExtras& extras = {}) {
  if (input.buffer != nullptr) {
    return LoadFormat(readers::FormatOf(input.buffer, input.bufferLength), input, request, extras);
  }
  short code = DIBLOAD_OK;
  readers::HeldStream held;
  const ImageFormat format = readers::FormatOfFile(input.fileName, &code, &held);
  if (code != DIBLOAD_OK) {
    const bool outputs = request.paletteInOut != nullptr && (request.dibOut != nullptr || request.bitmapOut != nullptr);
    return ShowAndReturn(outputs ? code : short{DIBLOAD_E_NO_OUTPUT}, request.showErrors);
  }
  if (held.bytes) {
    static const std::uint8_t kNoBytes[1] = {0};
    const LoadInput memory{nullptr, held.size > 0 ? held.bytes.get() : kNoBytes, static_cast<DWORD>(held.size),
                           input.scale};
    return LoadFormat(format, memory, request, extras);
  }
  return LoadFormat(format, input, request, extras);
}

LoadInput MemoryOf(const void* buffer, DWORD bufferLength, short scale) {
  const void* bytes = MemoryInput(buffer, &bufferLength);
  return {nullptr, bytes, bufferLength, scale};
}

// The caller's options, read no further than their size: a field beyond it
// counts as 0. Null when they are missing or smaller than the first version.
bool ReadOptions(const DibloadLoadOptions* given, DibloadLoadOptions* options) {
  *options = DibloadLoadOptions{};
  if (given == nullptr) return false;
  const DWORD size = given->size;
  if (size < DIBLOAD_LOAD_OPTIONS_SIZE_V1) {
    // Even a structure too small may say whether to show the refusal.
    constexpr std::size_t kShowErrorsEnd = offsetof(DibloadLoadOptions, showErrors) + sizeof(short);
    if (size >= kShowErrorsEnd) options->showErrors = given->showErrors;
    return false;
  }
  std::memcpy(options, given, std::min<std::size_t>(size, sizeof *options));
  return true;
}

// A progress function with a context reaches the readers, which call a plain
// one, through this thread's current options: loads run on the caller's
// thread, and one started from inside a progress call keeps its own.
thread_local const DibloadLoadOptions* currentOptions = nullptr;

short DIBLOAD_CDECL ProgressWithContext(int percent) {
  const DibloadLoadOptions* o = currentOptions;
  return o != nullptr && o->progressWithContext != nullptr ? o->progressWithContext(o->progressContext, percent) : 1;
}

class CurrentOptions {
 public:
  explicit CurrentOptions(const DibloadLoadOptions* options) : previous_(currentOptions) { currentOptions = options; }
  ~CurrentOptions() { currentOptions = previous_; }
  CurrentOptions(const CurrentOptions&) = delete;
  CurrentOptions& operator=(const CurrentOptions&) = delete;

 private:
  const DibloadLoadOptions* previous_;
};

// One load with options, given the outputs of its form.
short LoadWithOptions(const LoadInput& fileOrMemory, const DibloadLoadOptions* given, HBITMAP* bitmapOut,
                      HPALETTE* paletteInOut, HGLOBAL* dibOut) {
  DibloadLoadOptions options;
  if (!ReadOptions(given, &options)) return ShowAndReturn(DIBLOAD_E_STRUCTURE_SIZE, options.showErrors);
  LoadInput input = fileOrMemory;
  input.scale = options.scale;
  const CurrentOptions current(&options);
  const ProgressCallback progress = options.progressWithContext != nullptr ? ProgressWithContext : options.progress;
  LoadRequest request{options.targetBits, options.quantizeOption, bitmapOut, paletteInOut, progress,
                      options.showErrors};
  request.dibOut = dibOut;
  request.maxColors = options.maxColors >= 2 && options.maxColors <= 255 ? static_cast<short>(options.maxColors) : 0;
  LoadExtras extras;
  extras.maxPixels = options.maxPixels;
  extras.applyOrientation = (options.flags & DIBLOAD_LOAD_APPLY_ORIENTATION) != 0;
  return LoadAny(input, request, extras);
}

// The DIB loads read the caller's palette as the bitmap loads read theirs.
short LoadDib(const LoadInput& input, LoadRequest request, HPALETTE palette, HGLOBAL* dibOut) {
  HPALETTE callerPalette = palette;
  request.paletteInOut = &callerPalette;
  request.dibOut = dibOut;
  return LoadAny(input, request);
}

}  // namespace
}  // namespace dibload

extern "C" {

using dibload::LoadRequest;

short DIBLOAD_STDCALL DetectImageFormat(const void* bytes, DWORD length) {
  return static_cast<short>(dibload::readers::FormatOf(bytes, length));
}

short DIBLOAD_STDCALL LoadImageFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                    HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  return dibload::LoadAny({fileName, nullptr, 0, 1},
                          {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadImageMemory(const void* buffer, DWORD bufferLength, short targetBits, short scale,
                                      short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                      ProgressCallback progress, short showErrors) {
  return dibload::LoadAny(dibload::MemoryOf(buffer, bufferLength, scale),
                          {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadImageDibFile(const char* fileName, short targetBits, short quantizeOption, HPALETTE palette,
                                       HGLOBAL* dibOut, ProgressCallback progress, short showErrors) {
  return dibload::LoadDib({fileName, nullptr, 0, 1}, {targetBits, quantizeOption, nullptr, nullptr, progress, showErrors},
                          palette, dibOut);
}

short DIBLOAD_STDCALL LoadImageDibMemory(const void* buffer, DWORD bufferLength, short targetBits, short scale,
                                         short quantizeOption, HPALETTE palette, HGLOBAL* dibOut,
                                         ProgressCallback progress, short showErrors) {
  return dibload::LoadDib(dibload::MemoryOf(buffer, bufferLength, scale),
                          {targetBits, quantizeOption, nullptr, nullptr, progress, showErrors}, palette, dibOut);
}

short DIBLOAD_STDCALL LoadImageFileEx(const char* fileName, const DibloadLoadOptions* options, HBITMAP* bitmapOut,
                                      HPALETTE* paletteInOut) {
  return dibload::LoadWithOptions({fileName, nullptr, 0, 1}, options, bitmapOut, paletteInOut, nullptr);
}

short DIBLOAD_STDCALL LoadImageMemoryEx(const void* buffer, DWORD bufferLength, const DibloadLoadOptions* options,
                                        HBITMAP* bitmapOut, HPALETTE* paletteInOut) {
  return dibload::LoadWithOptions(dibload::MemoryOf(buffer, bufferLength, 1), options, bitmapOut, paletteInOut,
                                  nullptr);
}

short DIBLOAD_STDCALL LoadImageDibFileEx(const char* fileName, const DibloadLoadOptions* options, HPALETTE palette,
                                         HGLOBAL* dibOut) {
  HPALETTE callerPalette = palette;
  return dibload::LoadWithOptions({fileName, nullptr, 0, 1}, options, nullptr, &callerPalette,
                                  dibOut);
}

short DIBLOAD_STDCALL LoadImageDibMemoryEx(const void* buffer, DWORD bufferLength, const DibloadLoadOptions* options,
                                           HPALETTE palette, HGLOBAL* dibOut) {
  HPALETTE callerPalette = palette;
  return dibload::LoadWithOptions(dibload::MemoryOf(buffer, bufferLength, 1), options, nullptr, &callerPalette,
                                  dibOut);
}

}  // extern "C"
