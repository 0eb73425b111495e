// dibload scan-gif: the GIF scan's ten fields, without decoding a pixel.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <dibload/dibload.h>

#include "tools/cli.h"
#include "tools/input_bytes.h"
#include "tools/terminal.h"

namespace dibload::tools {

const char kScanGifHelp[] =
    "usage: dibload scan-gif INPUT\n"
    "\n"
    "Prints the ten fields of the GIF scan of INPUT (- reads standard input),\n"
    "one name: value a line, the result first, without decoding a pixel: the\n"
    "file scan for a file, the memory scan for standard input. Input that is no\n"
    "GIF, or a GIF that ends before its first image, is said so on standard\n"
    "error too, with exit status 1.\n";

// Usage mistakes leave by the UsageError throw; input and output failures are said on standard
// error and returned as kExitFailed.
int RunScanGif(const Options& o) {
  if (o.inputs.size() != 1) {
    // With two or more inputs, inputs[1] is the first one too many, so the message names that one.
    throw UsageError{o.inputs.empty() ? "scan-gif: needs INPUT"
                                      : "scan-gif: " + o.inputs[1] + ": an extra argument (one INPUT only)"};
  }
  const std::string& path = o.inputs[0];
  const std::string name = path == "-" ? "standard input" : path;
  // Everything starts with a value because all ten fields are printed whatever the scan returns: a
  // text it leaves alone prints empty, interlaced prints -1.
  char descriptor[8] = {}, interlace[16] = {};
  short width = 0, height = 0, bits = 0, hasTable = 0, background = 0, colours = 0, interlaced = -1;
  short result = 0;
  if (path == "-") {
    InputBytes bytes;
    int error = 0;
    if (!bytes.Read(path, &error)) {
      Say(name + ": " + std::strerror(error));
      return kExitFailed;
    }
    // The length is a 32-bit DWORD, so a larger size is capped before the cast: 0x10000000A bytes
    // would otherwise wrap to 10.
    TMemAccess memory(bytes.data(), static_cast<DWORD>(bytes.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : bytes.size()));
    result = ScanGifMemory(&memory, descriptor, &width, &height, &bits, &hasTable, &background, &colours, interlace,
                           &interlaced);
  } else {
    if (const int error = CheckReadable(path)) {
      Say(name + ": " + std::strerror(error));
      return kExitFailed;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      // A failed stream open need not set errno, and strerror(0) would describe a success, so EIO
      // stands in for 0.
      Say(name + ": " + std::strerror(errno != 0 ? errno : EIO));
      return kExitFailed;
    }
    result = ScanGifFile(&file, descriptor, &width, &height, &bits, &hasTable, &background, &colours, interlace,
                         &interlaced);
  }
  std::printf("result: %d\ndescriptor: %s\nwidth: %d\nheight: %d\nbits per pixel: %d\ncolour table: %d\n"
              "background index: %d\ncolours: %d\ninterlace: %s\ninterlaced: %d\n",
              result, descriptor, width, height, bits, hasTable, background, colours, interlace, interlaced);
  // printf may only fill the buffer, so a full disk or closed output can first show at this flush;
  // ferror also catches an earlier failed write.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Say(std::string("standard output: ") + std::strerror(errno));
    return kExitFailed;
  }
  if (result == -1) Say(name + ": not a GIF image");
  if (result == 0) Say(name + ": the GIF ends before its first image");
  // Only 1 counts as success; any other result fails, though just -1 and 0 have a message.
  return result == 1 ? kExitOk : kExitFailed;
}

}  // namespace dibload::tools
