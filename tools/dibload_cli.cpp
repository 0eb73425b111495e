// dibload: the command-line face of the library. `dibload --help` tells
// what it does; tools/cli_test.cmake holds it to that.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "readers/bmp_reader.h"
#include "readers/gif_reader.h"
#include "readers/input_source.h"
#include "readers/jpeg_reader.h"
#include "readers/png_reader.h"
#include "dib/dib_block.h"
#include "tools/image_writer.h"

namespace {

constexpr const char* kVersion = "0.2.0";

// The defaults and ranges in this text are plain words with no link to the code: the defaults
// repeat the initialisers of Options and the ranges repeat the checks in Parse, so a change to one
// needs a change to the other.
constexpr const char* kHelp =
    "usage: dibload convert INPUT OUTPUT [options]\n"
    "       dibload bench INPUT [--bits N] [--scale N] [--memory] [--repeat N]\n"
    "       dibload scan-gif INPUT\n"
    "       dibload --help | --version | COMMAND --help\n"
    "\n"
    "convert  loads INPUT (a BMP, PNG, JPEG or GIF) through the\n"
    "         library's entry point for its format, found from its bytes, and\n"
    "         writes the device bitmap and palette that come back to OUTPUT:\n"
    "         .bmp (at the loaded depth, palette images with their palette) or\n"
    "         .png; OUTPUT - loads and discards. INPUT - reads standard input.\n"
    "scan-gif prints the ten fields of the GIF scan of INPUT, one name: value\n"
    "         a line (the result first), without decoding a pixel.\n"
    "bench    loads INPUT --repeat times and prints the median and least\n"
    "         milliseconds of the whole load and of the reader alone (decode:\n"
    "         from the input to the finished block, before any conversion or\n"
    "         bitmap), beside reading the file and, for a BMP, beside reading\n"
    "         it into a block and making the device bitmap straight from it.\n"
    "\n"
    "options:\n"
    "  --bits N         the depth wanted: 1 (black and white, diffused), 4 or 8\n"
    "                   (16 or 256 colours chosen for the image, or those of\n"
    "                   --palette), 24, or 0 (the 16 VGA colours, diffused).\n"
    "                   An image is never widened: a 4-bit image asked for at 8\n"
    "                   or 24 stays 4-bit. Default 24 (every image's own colours).\n"
    "  --option N       the quantiser's option, 0 to 32767: bit 0 set diffuses\n"
    "                   the error (Floyd-Steinberg) in a reduction to 4 or 8\n"
    "                   bits, clear maps each pixel to its nearest colour.\n"
    "                   Default 0.\n"
    "  --palette FILE   an image whose colours (at most 256) the load reduces to.\n"
    "                   Default: none.\n"
    "  --scale N        JPEG loads from memory only (with --memory): decode at\n"
    "                   1/N of the size, N 1 to 8. Refused for other loads.\n"
    "                   Default 1.\n"
    "  --memory         read the file into memory and use the memory entry\n"
    "                   point. Default: the file entry point.\n"
    "  --show-errors    show a failure in the library's message box too (here:\n"
    "                   a line on standard error). Default: off.\n"
    "  --quiet          no progress bar. Default: a bar on standard error when\n"
    "                   it is a terminal.\n"
    "  --repeat N       bench: loads to time, 1 to 100000. Default 20.\n"
    "\n"
    "exit status: 0 done; 1 the load or the write failed (one line names the\n"
    "file, the result code and its message); 2 a usage error.\n";

// Filled by Parse alone and passed on as const afterwards. An option that is not given keeps the
// initialiser here.
struct Options {
  std::string command, input, output, palette;
  short bits = 24;
  short option = 0;
  short scale = 1;
  // Kept apart from scale because an explicit --scale 1 equals the default, yet CheckScale must
  // still refuse it for a load that cannot scale.
  bool scaleGiven = false;
  bool memory = false, showErrors = false, quiet = false;
  long repeat = 20;
};

// A usage error: one line naming what was wrong, exit status 2.
struct UsageError {
  std::string text;
};

// Accepts a string only when strtol consumes all of it: "8" gives 8, while "8x" leaves end on the
// x and gives nothing. The empty string is refused first, since strtol would stop at once on its
// terminator and pass for a valid 0.
std::optional<long> ParseNumber(const std::string& text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number look bad.
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return n;
}

// Both bounds are inclusive. Text that is no number and a number out of range end in the same
// UsageError, and the bounds Parse passes for --option and --scale are what make its casts to
// short lossless.
long NumberIn(const std::string& name, const std::string& text, long low, long high) {
  const auto n = ParseNumber(text);
  if (!n || *n < low || *n > high) {
    throw UsageError{name + ": " + text + " is not a number from " + std::to_string(low) + " to " + std::to_string(high)};
  }
  return *n;
}

// Needs argc of at least 2, which main checks: argv[1] is the command and the loop starts after
// it. Options and file names may be mixed in any order, and a repeated option keeps its last
// value. Options are read before the command is judged, so a bad option is reported ahead of an
// unknown command.
Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves the loop's own index past it, so the value is not read
    // again as an option or a file name. Each call consumes one argument, so a branch must call it
    // once and keep the result if it needs it twice.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{arg + ": needs a value"};
      return argv[++i];
    };
    if (arg == "--bits") {
      const std::string v = value();
      const auto n = ParseNumber(v);
      if (!n || (*n != 0 && *n != 1 && *n != 4 && *n != 8 && *n != 24)) {
        throw UsageError{"--bits: " + v + " is not one of 0, 1, 4, 8, 24"};
      }
      o.bits = static_cast<short>(*n);
    } else if (arg == "--option") {
      o.option = static_cast<short>(NumberIn(arg, value(), 0, 32767));
    } else if (arg == "--scale") {
      o.scale = static_cast<short>(NumberIn(arg, value(), 1, 8));
      o.scaleGiven = true;
    } else if (arg == "--repeat") {
      o.repeat = NumberIn(arg, value(), 1, 100000);
    } else if (arg == "--palette") {
      o.palette = value();
    } else if (arg == "--memory") {
      o.memory = true;
    } else if (arg == "--show-errors") {
      o.showErrors = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError{arg + ": unknown option (dibload --help lists them)"};
    } else {
      // A lone - arrives here too, because the test above wants more than one character; that is
      // how it can stand for INPUT or OUTPUT.
      positional.push_back(arg);
    }
  }
  o.command = argv[1];
  // The number of file names doubles as the test of the command: 2 for convert, 1 for bench and
  // scan-gif, and 0 for a name that is none of these.
  const std::size_t wanted = o.command == "convert" ? 2 : o.command == "bench" || o.command == "scan-gif" ? 1 : 0;
  if (wanted == 0) throw UsageError{o.command + ": unknown command (dibload --help lists them)"};
  if (positional.size() != wanted) {
    throw UsageError{o.command + ": needs " + (wanted == 2 ? "INPUT and OUTPUT" : "INPUT")};
  }
  o.input = positional[0];
  if (wanted == 2) {
    o.output = positional[1];
    // Ignores case, so "A.PNG" passes. The size must exceed the suffix, so a bare ".png" is
    // refused, and Convert may later look at the last four characters without checking the length.
    const auto endsWith = [&](const char* suffix) {
      const std::size_t n = std::strlen(suffix);
      return o.output.size() > n && strcasecmp(o.output.c_str() + o.output.size() - n, suffix) == 0;
    };
    if (o.output != "-" && !endsWith(".bmp") && !endsWith(".png")) {
      throw UsageError{o.output + ": the output must end in .bmp or .png (or be -)"};
    }
  }
  // Bench hands its loads no caller's palette, so a palette is refused here instead of being
  // silently ignored.
  if (o.command == "bench" && !o.palette.empty()) {
    throw UsageError{"bench: takes --bits, --scale, --memory and --repeat only"};
  }
  return o;
}

enum class Format { kBmp, kJpeg, kPng, kGif, kUnknown };

// Works on as few bytes as there are: the length is tested before memcmp, so a short or empty head
// matches nothing and comes out as kUnknown. The longest signature compared is four bytes, within
// the eight that ReadInput fetches for a file load.
Format FormatOf(const std::vector<unsigned char>& head) {
  const auto starts = [&](const char* magic, std::size_t n) {
    return head.size() >= n && std::memcmp(head.data(), magic, n) == 0;
  };
  if (starts("BM", 2)) return Format::kBmp;
  if (starts("\xFF\xD8", 2)) return Format::kJpeg;
  if (starts("\x89PNG", 4)) return Format::kPng;
  if (starts("GIF8", 4)) return Format::kGif;
  return Format::kUnknown;
}

// An input as a load needs it: the whole file for a memory load (and for
// standard input), otherwise its first bytes, which tell the format.
struct Input {
  std::string path;
  // Also true for standard input, whatever --memory says; Load chooses between the memory and the
  // file entry points by this flag.
  bool memory = false;
  // Set as the last step of a successful read. While it is false, format stays kUnknown and error
  // holds the reason that Load prints.
  bool readable = false;
  int error = 0;  // errno when it could not be read
  std::vector<unsigned char> bytes;
  Format format = Format::kUnknown;
};

// Reports nothing itself: a failure is recorded in the returned Input, and Load turns it into the
// message and the exit status. A file load therefore opens its path twice, here for the signature
// and again in the library.
Input ReadInput(const std::string& path, bool memory) {
  Input input;
  input.path = path;
  input.memory = memory || path == "-";
  struct stat info {};
  if (path != "-" && stat(path.c_str(), &info) != 0) {
    input.error = errno;
    return input;
  }
  // Opening a directory for reading can succeed on POSIX systems and fail only at the first read,
  // so it is caught here, where the reason is still clear.
  if (path != "-" && S_ISDIR(info.st_mode)) {
    input.error = EISDIR;
    return input;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      // A stream is not bound to set errno when it fails to open, so a zero is replaced; otherwise
      // the failure line would lack a reason.
      input.error = errno != 0 ? errno : EACCES;
      return input;
    }
    in = &file;
  }
  try {
    if (input.memory) {
      input.bytes.assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
    } else {
      input.bytes.resize(8);
      in->read(reinterpret_cast<char*>(input.bytes.data()), 8);
      // Cuts the buffer to what was really read: a file of 3 bytes leaves 3, not 8 with zeros
      // behind them that FormatOf would compare.
      input.bytes.resize(static_cast<std::size_t>(in->gcount()));
    }
  } catch (const std::bad_alloc&) {
    // A file too big for memory becomes an unreadable input, so the message names the file; main's
    // own handler could only say that memory ran out.
    input.error = ENOMEM;
    return input;
  }
  input.readable = true;
  input.format = FormatOf(input.bytes);
  return input;
}

// The progress bar: redrawn when the percentage changes, finished once.
struct ProgressBar {
  // The callback receives a percentage and no context, so the last one drawn lives in a static. -1
  // means that no bar is on the screen.
  static int& Shown() {
    static int shown = -1;
    return shown;
  }
  static short Callback(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (percent == Shown()) return 1;
    Shown() = percent;
    // The carriage return draws over the previous bar. One mark stands for 4 percent, so 50 gives
    // 12 marks and 100 gives 25, the full width of the field.
    std::fprintf(stderr, "\r[%-25s] %3d%%", std::string(static_cast<std::size_t>(percent / 4), '#').c_str(), percent);
    if (percent == 100) std::fputc('\n', stderr);
    std::fflush(stderr);
    return 1;
  }
  // Clears a bar that did not reach 100, before anything else is printed.
  static void Clear() {
    // The bar takes 32 columns, so 40 blanks cover it. A bar at 100 has already ended its line and
    // is left standing.
    if (Shown() >= 0 && Shown() < 100) std::fprintf(stderr, "\r%*s\r", 40, "");
    // Forgetting the percentage lets a later load draw from the start, and makes a second Clear do
    // nothing.
    Shown() = -1;
  }
};

// Looks the code up in the string table of the library's module. String identifiers are unsigned
// 16-bit numbers, so a negative code is looked up by its wrapped value: -1 as 65535.
std::string MessageFor(short code) {
  char text[80] = "";
  HMODULE module = GetModuleHandleA("dibload");
  if (module == nullptr || LoadStringA(module, static_cast<unsigned short>(code), text, sizeof text) == 0) {
    return "no message for this code";
  }
  return text;
}

// One line for a failed load: the file, the code, its message and the
// system's reason when there is one.
int LoadFailed(const std::string& what, short code, int error) {
  // Comes before the message, which would otherwise be written onto the end of a half-drawn bar.
  ProgressBar::Clear();
  std::string line = "dibload: " + what + ": " + std::to_string(code) + ": " + MessageFor(code);
  if (error != 0) line += std::string(" (") + std::strerror(error) + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
  // The value is the exit status, so callers can return this call directly.
  return 1;
}


// Loads the input through the entry point of its format; 0 with the code in
// *code, or the exit status of a failure already told.
int Load(const Input& input, const Options& o, short bits, HBITMAP* bitmap, HPALETTE* palette,
         ProgressCallback progress, short* code, const std::string& what) {
  const short show = o.showErrors ? 1 : 0;
  // An input that could not be read stops before any entry point is called, and this is the one
  // failure here that carries a system error number.
  if (!input.readable) {
    *code = DIBLOAD_E_CANNOT_OPEN;
    return LoadFailed(what, *code, input.error);
  }
  // Everything that is no other format goes to the BMP reader, which tells
  // what it makes of it.
  const bool png = input.format == Format::kPng;
  const auto length = static_cast<DWORD>(input.bytes.size());
  // Of the entry points below, the JPEG memory load alone takes the scale; CheckScale has refused
  // --scale for the others before a load starts.
  if (input.format == Format::kGif) {
    *code = input.memory ? LoadGifMemory(input.bytes.data(), length, bits, o.option, bitmap, palette, progress, show)
                         : LoadGifFile(input.path.c_str(), bits, o.option, bitmap, palette, progress, show);
  } else if (input.format == Format::kJpeg) {
    *code = input.memory ? LoadJpegMemory(input.bytes.data(), static_cast<DWORD>(input.bytes.size()), bits, o.scale,
                                          o.option, bitmap, palette, progress, show)
                         : LoadJpegFile(input.path.c_str(), bits, o.option, bitmap, palette, progress, show);
  } else if (input.memory) {
    *code = (png ? LoadPngMemory : LoadBmpMemory)(input.bytes.data(), length, bits, o.option, bitmap, palette,
                                                  progress, show);
  } else {
    *code = (png ? LoadPngFile : LoadBmpFile)(input.path.c_str(), bits, o.option, bitmap, palette, progress, show);
  }
  if (*code != DIBLOAD_OK) return LoadFailed(what, *code, 0);
  return 0;
}

// Needs the Input, not just the options, because the format is known only once the first bytes are
// read. It runs ahead of the load, so a refusal ends with status 2 and no output written.
void CheckScale(const Options& o, const Input& input) {
  if (o.scaleGiven && !(input.format == Format::kJpeg && input.memory)) {
    throw UsageError{"--scale: applies to JPEG images loaded with --memory only"};
  }
}

// Loads the palette image first when there is one, then the input with that palette, then writes
// the picture, and releases the handles last because ReadPicture works from them.
int Convert(const Options& o) {
  const Input input = ReadInput(o.input, o.memory);
  CheckScale(o, input);
  HPALETTE callerPalette = nullptr;
  if (!o.palette.empty()) {
    HBITMAP ignored = nullptr;
    short code = 0;
    // Always asks for a file load: --memory governs INPUT, not the palette image.
    const Input paletteInput = ReadInput(o.palette, false);
    // A depth of 8 makes the load deliver a palette of at most 256 colours. That palette is all
    // that is wanted, so the bitmap beside it is dropped at once.
    if (const int status = Load(paletteInput, o, 8, &ignored, &callerPalette, nullptr, &code, "--palette " + o.palette)) {
      return status;
    }
    DeleteObject(ignored);
  }
  HBITMAP bitmap = nullptr;
  // Goes in as the palette to reduce to and comes out as the palette of the result. Comparing it
  // with callerPalette afterwards tells whether the load made a new one.
  HPALETTE palette = callerPalette;
  // Without a terminal, the redraws would pile up as carriage returns in a log or a pipe.
  const bool bar = !o.quiet && isatty(STDERR_FILENO);
  short code = 0;
  int status = Load(input, o, o.bits, &bitmap, &palette, bar ? ProgressBar::Callback : nullptr, &code, o.input);
  // Needed after a success as well: a load can finish without reporting 100, and its bar would
  // stay on the line.
  ProgressBar::Clear();
  if (status == 0 && o.output != "-") {
    dibload::tools::Picture picture;
    std::string error;
    // Parse let through only names ending in .bmp or .png, so whatever is not .png here is .bmp.
    const bool png = strcasecmp(o.output.c_str() + o.output.size() - 4, ".png") == 0;
    if (!dibload::tools::ReadPicture(bitmap, palette, &picture)) {
      error = o.input + ": the device bitmap cannot be read back";
    } else if (png ? !dibload::tools::WritePng(o.output, picture, &error)
                   : !dibload::tools::WriteBmp(o.output, picture, &error)) {
      // The error text is also the sign of failure tested below, so a writer that fails without a
      // reason must still get one.
      if (error.empty()) error = o.output + ": cannot be written";
    }
    if (!error.empty()) {
      std::fprintf(stderr, "dibload: %s\n", error.c_str());
      status = 1;
    }
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  // The load never deletes the caller's palette: that one is ours.
  if (palette != nullptr && palette != callerPalette) DeleteObject(palette);
  // If the load handed the caller's palette back, both variables hold one handle; the test above
  // skips it, so it is deleted once, here.
  if (callerPalette != nullptr) DeleteObject(callerPalette);
  return status;
}

// ok stays false, with both times zero, when a run failed or when no run was asked for.
struct Timing {
  double median = 0, minimum = 0;
  bool ok = false;
};

// Runs the work repeat times and gives up on the first failure, dropping the times so far. A
// repeat of 0 runs nothing and returns a Timing that is not ok, which Bench uses to skip a
// reference.
template <class Work>
Timing Time(long repeat, Work work) {
  std::vector<double> ms;
  for (long i = 0; i < repeat; ++i) {
    // The steady clock never goes backwards, so a change of the system time cannot spoil a
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return {};
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  // The times are sorted, so the first is the least. An even count takes the upper of the two
  // middle values: 20 runs give index 10, the eleventh smallest.
  return {ms[ms.size() / 2], ms.front(), true};
}

bool ReadWholeFile(const std::string& path, std::vector<unsigned char>* bytes) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // The stream was opened at its end, so its position is the file's size. A file that did not
  // open, or one that cannot tell a position, gives -1 and is refused.
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) return false;
  bytes->resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes->data()), size);
  return in.gcount() == size;
}

void PrintTiming(const char* name, const Timing& t) {
  std::printf("%s median ms: %.3f\n", name, t.median);
  std::printf("%s min ms: %.3f\n", name, t.minimum);
}

// Times the whole load, the reader alone and the references, in one run.
int Bench(const Options& o) {
  const Input input = ReadInput(o.input, o.memory);  // a memory load's bytes are read once, untimed
  CheckScale(o, input);
  short code = 0;
  {
    // One untimed load first, so an input that cannot be loaded ends the command with its message
    // before any timing starts.
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    if (const int status = Load(input, o, o.bits, &bitmap, &palette, nullptr, &code, o.input)) return status;
    DeleteObject(bitmap);
    DeleteObject(palette);
  }
  const Timing load = Time(o.repeat, [&] {
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    short again = 0;
    const int status = Load(input, o, o.bits, &bitmap, &palette, nullptr, &again, o.input);
    // Deleting inside the timed work counts towards the load's time, and keeps a long run from
    // holding more than one result at once.
    DeleteObject(bitmap);
    DeleteObject(palette);
    return status == 0;
  });
  // The reader alone: from the input to the finished block.
  const Timing decode = Time(o.repeat, [&] {
    short sourceBits = 0, continueFlag = 1;
    void* block = nullptr;
    // Makes the same choice as Load: a memory input passes its bytes and a null name, a file input
    // its name and null bytes.
    const char* name = input.memory ? nullptr : input.path.c_str();
    const void* bytes = input.memory ? input.bytes.data() : nullptr;
    const auto length = static_cast<DWORD>(input.bytes.size());
    short result = 0;
    if (input.format == Format::kGif) {
      // TGif from the input to the finished block, as the GIF road runs it.
      dibload::readers::InputSource source(name, bytes, length, &result);
      TGif* gif = result == DIBLOAD_OK ? new (std::nothrow) TGif(source.FileStream(), source.MemoryAccess(), o.bits,
                                                                 nullptr, 0)
                                       : nullptr;
      HGLOBAL handle = gif != nullptr ? gif->Decode() : nullptr;
      delete gif;
      // One test covers three failures: a source that did not open, a TGif that could not be
      // allocated and a decode that gave no block. The delete before it is harmless on null.
      if (handle == nullptr) return false;
      GlobalFree(handle);
      return true;
    } else if (input.format == Format::kJpeg) {
      short isColor = 1;
      // CheckScale has run by now, so a scale other than 1 gets here only with a JPEG held in
      // memory.
      result = dibload::readers::ReadJpegImage(name, bytes, length, &isColor, o.scale, 0, o.bits, &block,
                                               &continueFlag, nullptr);
    } else {
      // The two readers are called with the same arguments, so one call serves both. As in Load, a
      // format that was not recognised goes to the BMP reader.
      const auto reader = input.format == Format::kPng ? dibload::readers::ReadPngImage : dibload::readers::ReadBmpImage;
      result = reader(name, bytes, length, 0, &sourceBits, &block, o.bits, &continueFlag, nullptr);
    }
    if (result != DIBLOAD_OK) {
      if (block != nullptr) dibload::dib::FreeHeldBlock(block);
      return false;
    }
    // The reader gives back the address of a locked block, not its handle, so the handle is
    // recovered from the address before unlocking and freeing. The GIF branch gets a handle from
    // Decode and frees it directly.
    HGLOBAL handle = GlobalHandle(block);
    GlobalUnlock(handle);
    GlobalFree(handle);
    return true;
  });
  const Timing read = Time(o.repeat, [&] {
    std::vector<unsigned char> bytes;
    return ReadWholeFile(o.input, &bytes);
  });
  // The least that any BMP load must do: the file into a global block and
  // the device bitmap made from the DIB inside it.
  const Timing readAndBitmap = Time(input.format == Format::kBmp ? o.repeat : 0, [&] {
    std::ifstream in(o.input, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    // A BMP starts with a 14-byte file header and a 40-byte info header, 54 bytes in all; anything
    // shorter could not supply the fields read below.
    if (size < 54) return false;
    HGLOBAL block = GlobalAlloc(GHND, static_cast<SIZE_T>(size));
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    if (bytes == nullptr) return false;
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes), size);
    std::uint32_t offBits = 0;
    // Offset 10 of the file header holds the distance from the start of the file to the pixels, 54
    // when they directly follow a 40-byte info header. It is copied because the address is not
    // aligned for a 32-bit read.
    std::memcpy(&offBits, bytes + 10, 4);
    HBITMAP bitmap = nullptr;
    // A short read, or a pixel offset at or past the end of the file, leaves the bitmap null. The
    // block is still freed below, and the run then counts as failed.
    if (in.gcount() == size && offBits < size) {
      HDC dc = GetDC(nullptr);
      // The info header at offset 14 is not aligned: handed on as an address
      // only, the stand-in reads it byte by byte.
      const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(bytes + 14);
      // The same address serves as header and as BITMAPINFO, since in the file the colour table
      // comes right after the info header.
      bitmap = CreateDIBitmap(dc, header, CBM_INIT, bytes + offBits, reinterpret_cast<const BITMAPINFO*>(header),
                              DIB_RGB_COLORS);
      ReleaseDC(nullptr, dc);
    }
    GlobalUnlock(block);
    GlobalFree(block);
    DeleteObject(bitmap);
    // Deleting the object does not change the variable, so it still tells whether a bitmap was
    // made.
    return bitmap != nullptr;
  });
  PrintTiming("load", load);
  PrintTiming("decode", decode);
  if (read.ok) {
    PrintTiming("read file", read);
    // A ratio of medians: a load of 6 ms against a read of 2 ms prints 3.00. The ok test keeps an
    // unmeasured read, whose median is 0, out of the division.
    std::printf("load / read file (median): %.2f\n", load.median / read.median);
  } else {
    std::printf("read file: the file cannot be read as a plain file\n");
  }
  if (readAndBitmap.ok) {
    PrintTiming("read into a block + device bitmap", readAndBitmap);
    std::printf("load / (read + device bitmap) (median): %.2f\n", load.median / readAndBitmap.median);
  } else {
    std::printf("read into a block + device bitmap: the plain reference reads BMP files only, and this one not\n");
  }
  // A reference that could not be timed is only reported in the output; it does not change the
  // exit status.
  return 0;
}

// The scan's fields, as the file scan reads them.
int ScanGif(const Options& o) {
  std::ifstream file(o.input, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "dibload: %s: %s\n", o.input.c_str(), std::strerror(errno != 0 ? errno : ENOENT));
    return 1;
  }
  // The starting values matter because every field is printed even when the scan fails: the texts
  // print as empty, the numbers as 0 and interlaced as -1 where the scan set nothing.
  char descriptor[8] = {}, interlace[16] = {};
  short width = 0, height = 0, bits = 0, hasTable = 0, background = 0, colours = 0, interlaced = -1;
  const short result =
      ScanGifFile(&file, descriptor, &width, &height, &bits, &hasTable, &background, &colours, interlace, &interlaced);
  std::printf("result: %d\ndescriptor: %s\nwidth: %d\nheight: %d\nbits per pixel: %d\ncolour table: %d\n"
              "background index: %d\ncolours: %d\ninterlace: %s\ninterlaced: %d\n",
              result, descriptor, width, height, bits, hasTable, background, colours, interlace, interlaced);
  // Success is the value 1 here, unlike the loads, which are compared with DIBLOAD_OK.
  return result == 1 ? 0 : 1;
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && IsHelp(argv[1])) return std::fputs(kHelp, stdout), 0;
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) return std::printf("dibload %s\n", kVersion), 0;
  // Looks for help before Parse runs, so "convert --help" prints the text instead of complaining
  // about missing file names.
  for (int i = 2; i < argc; ++i) {
    if (IsHelp(argv[i])) return std::fputs(kHelp, stdout), 0;
  }
  // Usage errors come from Parse, but also from CheckScale inside Convert and Bench, so the
  // commands must run within this block for those to end with status 2.
  try {
    if (argc < 2) throw UsageError{"a command is needed (dibload --help lists them)"};
    const Options options = Parse(argc, argv);
    if (options.command == "scan-gif") return ScanGif(options);
    // Parse has refused every other name, so what is neither scan-gif nor convert is bench.
    return options.command == "convert" ? Convert(options) : Bench(options);
  } catch (const UsageError& error) {
    ProgressBar::Clear();
    std::fprintf(stderr, "dibload: %s\n", error.text.c_str());
    return 2;
  } catch (const std::bad_alloc&) {
    ProgressBar::Clear();
    std::fprintf(stderr, "dibload: not enough memory\n");
    return 1;
  }
}
