// dibload info: what the headers of each file tell, from the library's facts
// call, without decoding a pixel.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <dibload/dibload.h>

#include "tools/cli.h"
#include "tools/image_load.h"
#include "tools/input_bytes.h"
#include "tools/terminal.h"

namespace dibload::tools {

// Describes the output of Line and the keys of Json, so a change to either belongs here too.
const char kInfoHelp[] =
    "usage: dibload info [--json] FILE...\n"
    "\n"
    "Prints one line for each FILE (- reads standard input) from its headers,\n"
    "without decoding a pixel:\n"
    "  NAME: FORMAT WIDTHxHEIGHT BITS-bit COLOURS [details]\n"
    "the size and depth of the picture a load delivers at the image's own\n"
    "colours, its colour-table entries (or \"true colour\"), then as they apply:\n"
    "interlaced or progressive, transparent, the JPEG colour space, the EXIF\n"
    "orientation (1 to 8), a GIF's number of images. A file that cannot be\n"
    "read, or whose headers its load would refuse, gets a line on standard\n"
    "error instead, and exit status 1.\n"
    "\n"
    "      --json       one JSON array, an object for each file: file, format,\n"
    "                   width, height, bits, colors, interlaced, progressive,\n"
    "                   transparent, jpegColorSpace, orientation, images; or\n"
    "                   file and error (code, message) for a failure.\n";

namespace {

const char* FormatName(short format) {
  switch (format) {
    case DIBLOAD_FORMAT_BMP: return "BMP";
    case DIBLOAD_FORMAT_JPEG: return "JPEG";
    case DIBLOAD_FORMAT_PNG: return "PNG";
    case DIBLOAD_FORMAT_GIF: return "GIF";
    default: return "unknown";
  }
}

// A null result means there is no colour space to tell: Line then leaves the word out and Json
// writes null.
const char* ColorSpaceName(short space) {
  switch (space) {
    case DIBLOAD_JPEG_COLOR_GRAYSCALE: return "grey";
    case DIBLOAD_JPEG_COLOR_RGB: return "RGB";
    case DIBLOAD_JPEG_COLOR_YCBCR: return "YCbCr";
    case DIBLOAD_JPEG_COLOR_CMYK: return "CMYK";
    case DIBLOAD_JPEG_COLOR_YCCK: return "YCCK";
    default: return nullptr;
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Gives, for example, "a.gif: GIF 320x200 8-bit 256 colours interlaced 3 images". The one
// interlaced flag is worded as progressive for a JPEG, and a negative image count becomes the note
// that the GIF breaks off.
std::string Line(const std::string& name, const DibloadImageFacts& f) {
  std::string line = name + ": " + FormatName(f.format) + " " + std::to_string(f.width) + "x" +
                     std::to_string(f.height) + " " + std::to_string(f.bitsPerPixel) + "-bit " +
                     (f.bitsPerPixel == 24 ? std::string("true colour") : std::to_string(f.colorCount) + " colours");
  if (f.interlaced == 1) line += f.format == DIBLOAD_FORMAT_JPEG ? " progressive" : " interlaced";
  if (f.transparent == 1) line += " transparent";
  if (const char* space = ColorSpaceName(f.jpegColorSpace)) line += std::string(" ") + space;
  if (f.orientation != 0) line += " orientation " + std::to_string(f.orientation);
  if (f.format == DIBLOAD_FORMAT_GIF) {
    line += f.imageCount < 0 ? std::string(" (breaks off before its end)")
                             : " " + std::to_string(f.imageCount) + (f.imageCount == 1 ? " image" : " images");
  }
  return line;
}

// Keeps the same keys for every format, with null where a value does not apply, so that a reader
// need not test for missing ones. The interlaced flag sets either "interlaced" or "progressive",
// not both.
std::string Json(const std::string& name, const DibloadImageFacts& f) {
  const bool jpeg = f.format == DIBLOAD_FORMAT_JPEG;
  const char* space = ColorSpaceName(f.jpegColorSpace);
  std::string format = FormatName(f.format);
  // tolower is defined only for unsigned char values and EOF, hence the cast before the call.
  for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "{\"file\": " + JsonString(name) + ", \"format\": \"" + format + "\", \"width\": " +
         std::to_string(f.width) + ", \"height\": " + std::to_string(f.height) +
         ", \"bits\": " + std::to_string(f.bitsPerPixel) + ", \"colors\": " + std::to_string(f.colorCount) +
         ", \"interlaced\": " + (f.interlaced == 1 && !jpeg ? "true" : "false") +
         ", \"progressive\": " + (f.interlaced == 1 && jpeg ? "true" : "false") +
         ", \"transparent\": " + (f.transparent == 1 ? "true" : "false") +
         ", \"jpegColorSpace\": " + (space != nullptr ? JsonString(space) : "null") +
         ", \"orientation\": " + (f.orientation != 0 ? std::to_string(f.orientation) : "null") +
         ", \"images\": " + (f.imageCount >= 0 ? std::to_string(f.imageCount) : "null") + "}";
}

// The facts of one file; 1, or the code with `reason` the system's errno
// when there is one.
short FactsOf(const std::string& path, DibloadImageFacts* facts, int* reason) {
  *reason = 0;
  // Standard input has no path to hand to the library, so it is read whole and the facts come from
  // memory; bytes has to outlive that call.
  if (path == "-") {
    InputBytes bytes;
    if (!bytes.Read(path, reason)) return DIBLOAD_E_CANNOT_OPEN;
    return ReadImageFactsMemory(bytes.data(), static_cast<DWORD>(bytes.size()), facts);
  }
  // Checked ahead of the library call to learn the errno, which the library's own code does not
  // carry. A pipe passes without being opened, so its data is still there for the load.
  if ((*reason = CheckReadable(path)) != 0) return DIBLOAD_E_CANNOT_OPEN;
  return ReadImageFactsFile(path.c_str(), facts);
}

}  // namespace

// Works through the files in order and goes on after a failure; one failed file is enough to make
// the exit status kExitFailed.
int RunInfo(const Options& o) {
  // Thrown before the opening bracket is printed, so a usage error leaves no broken JSON on
  // standard output.
  if (o.inputs.empty()) throw UsageError{"info: needs FILE..."};
  int status = kExitOk;
  if (o.json) std::printf("[");
  for (std::size_t i = 0; i < o.inputs.size(); ++i) {
    const std::string& path = o.inputs[i];
    const std::string name = path == "-" ? "standard input" : path;
    DibloadImageFacts facts;
    // The fields start from zero, and the struct carries its own size into the library.
    std::memset(&facts, 0, sizeof facts);
    facts.size = sizeof facts;
    int reason = 0;
    const short code = FactsOf(path, &facts, &reason);
    std::string text = CodeText(code);
    if (reason != 0) text += std::string(" (") + std::strerror(reason) + ")";
    if (code != DIBLOAD_OK) {
      // Said in JSON mode as well, where the failure also gets its object in the array.
      Say(name + ": " + std::to_string(code) + ": " + text);
      status = kExitFailed;
    }
    if (o.json) {
      // The comma goes in front of every object but the first, so none trails before the closing
      // bracket. The strings behind both c_str() calls are temporaries that last until printf
      // returns; moving a pointer into a variable of its own would leave it dangling.
      std::printf("%s\n  %s", i == 0 ? "" : ",",
                  code == DIBLOAD_OK ? Json(name, facts).c_str()
                                     : ("{\"file\": " + JsonString(name) + ", \"error\": {\"code\": " +
                                        std::to_string(code) + ", \"message\": " + JsonString(text) + "}}")
                                           .c_str());
    } else if (code == DIBLOAD_OK) {
      std::printf("%s\n", Line(name, facts).c_str());
    }
  }
  if (o.json) std::printf("\n]\n");
  // Output is buffered, so a full disk may show only at this flush. It outranks the status
  // gathered so far.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Say(std::string("standard output: ") + std::strerror(errno));
    return kExitFailed;
  }
  return status;
}

}  // namespace dibload::tools
