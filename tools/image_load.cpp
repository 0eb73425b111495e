#include "tools/image_load.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/input_bytes.h"
#include "tools/terminal.h"

namespace dibload::tools {
namespace {

// The progress of the load on this thread: the library's callback takes no
// context, and batch loads run on several threads at once.
struct Watch {
  int last = -1;
  bool bar = false;
};
thread_local Watch* watch = nullptr;

short WatchProgress(int percent) {
  if (watch == nullptr) return 1;
  if (watch->bar && percent != watch->last) {
    const int shown = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    // Built in place: GCC 12's -Wrestrict misreads a chain of operator+ here.
    std::string bar(27, ' ');
    bar.front() = '[';
    bar.replace(1, static_cast<std::size_t>(shown / 4), static_cast<std::size_t>(shown / 4), '#');
    bar.back() = ']';
    bar += ' ';
    bar += std::to_string(shown);
    bar += '%';
    ShowProgress(bar);
  }
  watch->last = percent;
  return 1;
}

std::string FailureLine(const std::string& name, short code, int error) {
  std::string line = name + ": " + std::to_string(code) + ": " + CodeText(code);
  if (error != 0) line += std::string(" (") + std::strerror(error) + ")";
  return line;
}

}  // namespace

short LoadAnyImage(const char* path, const void* bytes, std::size_t length, const LoadRequest& r,
                   HBITMAP* bitmap, HPALETTE* palette) {
  const short show = r.showErrors ? 1 : 0;
  if (r.maxColors != 0) {
    DibloadLoadOptions options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.targetBits = r.bits;
    options.quantizeOption = r.option;
    options.scale = r.scale;
    options.showErrors = show;
    options.progress = WatchProgress;
    options.maxColors = static_cast<DWORD>(r.maxColors);
    return path != nullptr ? LoadImageFileEx(path, &options, bitmap, palette)
                           : LoadImageMemoryEx(bytes, static_cast<DWORD>(length), &options, bitmap, palette);
  }
  if (path != nullptr) return LoadImageFile(path, r.bits, r.option, bitmap, palette, WatchProgress, show);
  return LoadImageMemory(bytes, static_cast<DWORD>(length), r.bits, r.scale, r.option, bitmap, palette, WatchProgress,
                         show);
}

LoadedImage::~LoadedImage() {
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (palette != nullptr && ownsPalette) DeleteObject(palette);
}

std::string CodeText(short code) {
  char text[256] = "";
  GetResultText(code, text, sizeof text);
  return text;
}

void LoadImage(const std::string& path, const std::string& name, const LoadRequest& request, LoadedImage* image) {
  InputBytes bytes;
  bool regular = true;
  if (path != "-") {
    if (const int error = CheckReadable(path, &regular)) {
      image->code = DIBLOAD_E_CANNOT_OPEN;
      image->failure = FailureLine(name, image->code, error);
      return;
    }
  }
  // A pipe or a device (`<(command)`, /dev/stdin) is read once, whole, and
  // loaded from memory: the facts call after the load reads it again.
  const bool memory = request.memory || path == "-" || !regular;
  if (memory) {
    int error = 0;
    if (!bytes.Read(path, &error)) {
      image->code = DIBLOAD_E_CANNOT_OPEN;
      image->failure = FailureLine(name, image->code, error);
      return;
    }
    if (bytes.size() > 0xFFFFFFFFu) {
      image->code = DIBLOAD_E_MEMORY_INPUT;
      image->failure = FailureLine(name, image->code, EFBIG);
      return;
    }
  }
  Watch progress;
  progress.bar = request.bar;
  watch = &progress;
  const char* file = memory ? nullptr : path.c_str();
  HBITMAP bitmap = nullptr;
  HPALETTE palette = request.palette;
  image->code = LoadAnyImage(file, bytes.data(), bytes.size(), request, &bitmap, &palette);
  watch = nullptr;
  if (request.bar) ShowProgress("");
  if (image->code != DIBLOAD_OK) {
    image->failure = FailureLine(name, image->code, 0);
    return;
  }
  image->bitmap = bitmap;
  // The load never deletes the caller's palette: that one stays the caller's.
  image->palette = palette;
  image->ownsPalette = palette != request.palette;
  image->cutShort = progress.last != 100;
  if (!image->cutShort) {
    // A GIF load makes its last call with 100 even when the data broke off
    // (only a stop withholds it); the facts call, which passes over the
    // image data without decoding it, tells a stream that ends before its
    // trailer.
    DibloadImageFacts facts;
    std::memset(&facts, 0, sizeof facts);
    facts.size = sizeof facts;
    const short read = file != nullptr ? ReadImageFactsFile(file, &facts)
                                       : ReadImageFactsMemory(bytes.data(), static_cast<DWORD>(bytes.size()), &facts);
    image->cutShort = read == DIBLOAD_OK && facts.format == DIBLOAD_FORMAT_GIF && facts.imageCount < 0;
  }
}

}  // namespace dibload::tools
