// One load as the tool makes it: through the library's load for any image,
// from the file or from memory, its progress watched to tell a complete load
// from one cut short, and a failure told in one line.
#pragma once

#include <dibload/dibload.h>

#include <cstddef>
#include <string>

namespace dibload::tools {

struct LoadRequest {
  short bits = 24;
  short scale = 1;
  short option = 0;
  bool memory = false;  // read the file into memory, then the memory load
  bool showErrors = false;
  bool bar = false;              // a progress bar on the terminal
  HPALETTE palette = nullptr;    // the caller's palette, or none
  // --colors: at most this many colours (2 to 255), through the load with
  // options; 0 for the plain load.
  short maxColors = 0;
};

// What a load gave; deletes what it holds.
class LoadedImage {
 public:
  LoadedImage() = default;
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;
  ~LoadedImage();

  bool ok() const { return code == DIBLOAD_OK; }

  short code = 0;
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;   // the palette that came back (0 for true colour)
  bool ownsPalette = false;     // false when it is the caller's
  // The library cut the load short and delivered what it had: a JPEG whose
  // data ended early or turned corrupt (its load makes no last call with
  // 100), a GIF whose stream breaks off before its end.
  bool cutShort = false;
  std::string failure;  // "NAME: CODE: TEXT (the system's reason)"
};

// Loads `path` ("-": standard input, always a memory load), naming it
// `name` in the failure line.
void LoadImage(const std::string& path, const std::string& name, const LoadRequest& request, LoadedImage* image);

// The library's load for any image, from the file `path` or (path null) from
// `length` bytes at `bytes`, with `request`'s depth, scale, option, palette
// and boxes (and colour cap: the load with options); the outputs as the
// loads leave them.
short LoadAnyImage(const char* path, const void* bytes, std::size_t length, const LoadRequest& request,
                   HBITMAP* bitmap, HPALETTE* palette);

// The text of a result code, in words.
std::string CodeText(short code);

}  // namespace dibload::tools
