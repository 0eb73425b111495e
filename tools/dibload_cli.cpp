// dibload: the command-line face of the library.
//
//   dibload convert INPUT OUTPUT [--bits 0|1|4|8|24] [--option N] [--palette FILE]
//                                [--scale N] [--memory] [--show-errors] [--quiet]
//   dibload bench INPUT [--bits N] [--memory] [--repeat N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "tools/image_writer.h"

namespace {

struct Options {
  std::string command, input, output, palette;
  short bits = 24;
  short option = 0;
  short scale = 1;
  bool memory = false, showErrors = false, quiet = false;
  int repeat = 20;
};

int Usage() {
  std::fprintf(stderr,
               "usage: dibload convert INPUT OUTPUT [--bits 0|1|4|8|24] [--option N] [--palette FILE]\n"
               "                       [--scale N] [--memory] [--show-errors] [--quiet]\n"
               "       dibload bench INPUT [--bits N] [--memory] [--repeat N]\n");
  return 2;
}

std::optional<Options> Parse(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Options o;
  o.command = argv[1];
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](auto* out) {
      const char* v = value();
      if (v == nullptr) return false;
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      if (*end != '\0') return false;
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(n);
      return true;
    };
    bool ok = true;
    if (arg == "--bits") ok = number(&o.bits);
    else if (arg == "--option") ok = number(&o.option);
    else if (arg == "--scale") ok = number(&o.scale);
    else if (arg == "--repeat") ok = number(&o.repeat) && o.repeat > 0;
    else if (arg == "--palette") { const char* v = value(); ok = v != nullptr; if (ok) o.palette = v; }
    else if (arg == "--memory") o.memory = true;
    else if (arg == "--show-errors") o.showErrors = true;
    else if (arg == "--quiet") o.quiet = true;
    else if (arg.rfind("--", 0) == 0) ok = false;
    else positional.push_back(arg);
    if (!ok) return std::nullopt;
  }
  const std::size_t wanted = o.command == "convert" ? 2 : o.command == "bench" ? 1 : 0;
  if (wanted == 0 || positional.size() != wanted) return std::nullopt;
  o.input = positional[0];
  if (wanted == 2) o.output = positional[1];
  return o;
}

bool ReadFile(const std::string& path, std::vector<unsigned char>* bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  bytes->resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes->data()), size);
  return static_cast<std::streamoff>(in.gcount()) == size;
}

std::string MessageFor(short code) {
  char text[80] = "";
  HMODULE module = GetModuleHandleA("dibload");
  if (module == nullptr || LoadStringA(module, static_cast<unsigned short>(code), text, sizeof text) == 0) {
    return "no message for this code";
  }
  return text;
}

short ProgressBar(int percent) {
  const int filled = std::clamp(percent, 0, 100) / 4;
  std::fprintf(stderr, "\r[%-25s] %3d%%", std::string(filled, '#').c_str(), percent);
  if (percent >= 100) std::fputc('\n', stderr);
  return 1;
}

// An input as a load needs it: the whole file for a memory load, otherwise
// only its first bytes, which tell the format.
struct Input {
  std::string path;
  bool memory = false;
  bool readable = false;
  std::vector<unsigned char> bytes;
};

Input ReadInput(const std::string& path, bool memory) {
  Input input{path, memory, false, {}};
  if (memory) {
    input.readable = ReadFile(path, &input.bytes);
  } else if (std::ifstream in(path, std::ios::binary); in) {
    input.bytes.resize(8);
    in.read(reinterpret_cast<char*>(input.bytes.data()), 8);
    input.bytes.resize(static_cast<std::size_t>(in.gcount()));
    input.readable = true;
  }
  return input;
}

// Loads the input through the entry point of its format.
short Load(const Input& input, const Options& o, HBITMAP* bitmap, HPALETTE* palette, ProgressCallback progress) {
  const short show = o.showErrors ? 1 : 0;
  const auto starts = [&](const char* magic) {
    const std::size_t n = std::strlen(magic);
    return input.bytes.size() >= n && std::memcmp(input.bytes.data(), magic, n) == 0;
  };
  if (input.readable && (starts("\xFF\xD8") || starts("\x89PNG") || starts("GIF8"))) {
    std::fprintf(stderr, "dibload: %s: this format is not supported yet\n", input.path.c_str());
    return 0;
  }
  // Everything else goes to the BMP reader, which tells what it makes of it.
  if (input.memory) {
    if (!input.readable) return DIBLOAD_E_CANNOT_OPEN;
    return LoadBmpMemory(input.bytes.data(), static_cast<DWORD>(input.bytes.size()), o.bits, o.option, bitmap,
                         palette, progress, show);
  }
  return LoadBmpFile(input.path.c_str(), o.bits, o.option, bitmap, palette, progress, show);
}

bool EndsWith(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  return strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

int Fail(short code) {
  if (code != 0) std::fprintf(stderr, "dibload: error %d: %s\n", code, MessageFor(code).c_str());
  return 1;
}

int Convert(const Options& o) {
  HPALETTE callerPalette = nullptr;
  if (!o.palette.empty()) {
    HBITMAP ignored = nullptr;
    Options plain = o;
    plain.bits = 8;
    const short code = Load(ReadInput(o.palette, false), plain, &ignored, &callerPalette, nullptr);
    if (code != DIBLOAD_OK) return Fail(code);
    DeleteObject(ignored);
  }
  HBITMAP bitmap = nullptr;
  HPALETTE palette = callerPalette;
  const bool bar = !o.quiet && isatty(STDERR_FILENO);
  const short code = Load(ReadInput(o.input, o.memory), o, &bitmap, &palette, bar ? ProgressBar : nullptr);
  if (callerPalette != nullptr) DeleteObject(callerPalette);  // the load never deletes it; we do
  if (code != DIBLOAD_OK) return Fail(code);
  int status = 0;
  if (o.output != "-") {
    dibload::tools::Picture picture;
    std::string error;
    if (!dibload::tools::ReadPicture(bitmap, palette, &picture)) {
      error = "the device bitmap cannot be read back";
    } else if (EndsWith(o.output, ".png")) {
      if (!dibload::tools::WritePng(o.output, picture, &error)) status = 1;
    } else if (!dibload::tools::WriteBmp(o.output, picture, &error)) {
      status = 1;
    }
    if (!error.empty()) {
      std::fprintf(stderr, "dibload: %s\n", error.c_str());
      status = 1;
    }
  }
  DeleteObject(bitmap);
  if (palette != callerPalette) DeleteObject(palette);
  return status;
}

struct Timing {
  double median = 0, minimum = 0;
};

template <class Work>
Timing Time(int repeat, Work work) {
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return {-1, -1};
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

// Loads the input `repeat` times beside the reference, a plain read of the
// same file into memory, in the same run.
int Bench(const Options& o) {
  const Input input = ReadInput(o.input, o.memory);  // a memory load's bytes are read once, untimed
  const Timing load = Time(o.repeat, [&] {
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    const short code = Load(input, o, &bitmap, &palette, nullptr);
    DeleteObject(bitmap);
    DeleteObject(palette);
    if (code != DIBLOAD_OK) Fail(code);
    return code == DIBLOAD_OK;
  });
  if (load.median < 0) return 1;
  const Timing read = Time(o.repeat, [&] {
    std::vector<unsigned char> bytes;
    return ReadFile(o.input, &bytes);
  });
  // The second reference: the least that any load must do, reading the file
  // into a global block and making the device bitmap from the DIB inside it.
  const Timing readAndBitmap = Time(o.repeat, [&] {
    std::ifstream in(o.input, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (!in || size < 54) return false;
    HGLOBAL block = GlobalAlloc(GHND, static_cast<SIZE_T>(size));
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes), size);
    std::uint32_t offBits = 0;
    std::memcpy(&offBits, bytes + 10, 4);
    HBITMAP bitmap = nullptr;
    if (offBits < size) {
      HDC dc = GetDC(nullptr);
      const auto* info = reinterpret_cast<const BITMAPINFO*>(bytes + 14);
      bitmap = CreateDIBitmap(dc, &info->bmiHeader, CBM_INIT, bytes + offBits, info, DIB_RGB_COLORS);
      ReleaseDC(nullptr, dc);
    }
    GlobalUnlock(block);
    GlobalFree(block);
    DeleteObject(bitmap);
    return bitmap != nullptr;
  });
  std::printf("load median ms: %.3f\n", load.median);
  std::printf("load min ms: %.3f\n", load.minimum);
  std::printf("read file median ms: %.3f\n", read.median);
  std::printf("read file min ms: %.3f\n", read.minimum);
  std::printf("read into a block + device bitmap median ms: %.3f\n", readAndBitmap.median);
  std::printf("load / read (median): %.2f\n", load.median / read.median);
  if (readAndBitmap.median > 0) {
    std::printf("load / (read + device bitmap) (median): %.2f\n", load.median / readAndBitmap.median);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = Parse(argc, argv);
  if (!options) return Usage();
  return options->command == "convert" ? Convert(*options) : Bench(*options);
}
