// dibload convert: one image to one file, or many into a directory at once.
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dibload/dibload.h>

#include "tools/cli.h"
#include "tools/image_load.h"
#include "tools/image_writer.h"
#include "tools/output_file.h"
#include "tools/terminal.h"

namespace dibload::tools {

// The exit promises and defaults in this text are kept by RunConvert, ConvertOne and the initial
// values of Options, so a change there needs one here.
const char kConvertHelp[] =
    "usage: dibload convert INPUT OUTPUT [options]\n"
    "       dibload convert INPUT... -o DIR [options]\n"
    "\n"
    "Loads INPUT (a BMP, PNG, JPEG or GIF, known by its bytes; - reads standard\n"
    "input) through the library's load for any image and writes the device\n"
    "bitmap and palette that come back to OUTPUT: a BMP at the loaded depth (1, 4\n"
    "or 8 bits with their palette when every pixel is one of its colours, else\n"
    "24) or a PNG, by OUTPUT's extension (.bmp, .png) or --format. OUTPUT -\n"
    "writes to standard output (a BMP unless --format png). The output is\n"
    "written to a temporary file beside it and renamed over it only when whole:\n"
    "a failure never leaves part of a file, an existing file is replaced whole.\n"
    "With -o DIR every INPUT is written into DIR under its own name with the\n"
    "format's extension (.bmp unless --format png), several loads at once, and a\n"
    "summary line (converted, warned, failed) ends the batch.\n"
    "\n"
    "colours (one of --bits, --colors, --mono, --vga):\n"
    "  -b, --bits N     the depth wanted: 24 (the default: every image's own\n"
    "                   colours), 8 or 4 (256 or 16 colours chosen for the\n"
    "                   image, or those of --palette), 1 (black and white by\n"
    "                   error diffusion), 0 (the 16 VGA colours, diffused).\n"
    "                   An image is never widened: a 4-bit image asked for at 8\n"
    "                   or 24 stays 4-bit, and a 1-bit image stays as it is, so\n"
    "                   --bits 1 gives an image that is already two-coloured its\n"
    "                   own two colours, not black and white. With --palette,\n"
    "                   --bits 0 gives the first 16 colours of that palette,\n"
    "                   diffused, at 4 bits (not the VGA colours).\n"
    "  -c, --colors N   at most N colours (2 to 256) chosen for the image, or the\n"
    "                   first N of --palette: loaded at 4 bits for up to 16,\n"
    "                   else 8, and written at 1, 4 or 8 bits as the count\n"
    "                   needs. --colors 2 gives the image's two colours, --mono\n"
    "                   black and white.\n"
    "      --mono       black and white by error diffusion (--bits 1).\n"
    "      --vga        the 16 standard VGA colours, diffused (--bits 0).\n"
    "      --dither     in a reduction to 4 or 8 bits, diffuse the error\n"
    "                   (Floyd-Steinberg): bit 0 of --option set.\n"
    "      --no-dither  every pixel its nearest colour (the default): bit 0 of\n"
    "                   --option clear.\n"
    "      --option N   the quantiser's option, 0 to 32767, handed on as it is\n"
    "                   (bit 0: as --dither). Default 0.\n"
    "  -p, --palette FILE  an image whose colours (at most 256) the load\n"
    "                   reduces to. Default: none.\n"
    "\n"
    "output:\n"
    "  -f, --format bmp|png  the output's format, over OUTPUT's extension.\n"
    "  -o, --out-dir DIR  write every INPUT into DIR, which must exist.\n"
    "  -j, --jobs N     with -o: N loads at once, 1 to 1024. Default: one for\n"
    "                   each core.\n"
    "  -n, --no-clobber refuse to replace an output that exists: a failure\n"
    "                   for that file. Default: replace it (whole).\n"
    "\n"
    "loading:\n"
    "  -m, --memory     read the file into memory and use the memory load.\n"
    "                   Default: the file load (standard input is always read\n"
    "                   into memory).\n"
    "      --scale N    with --memory or from standard input, a JPEG image\n"
    "                   decodes at 1/N of its size (N 1 to 8; other formats\n"
    "                   ignore it). Default 1.\n"
    "      --show-errors  show a failure in the library's message box too\n"
    "                   (here: a line on standard error). Default: off.\n"
    "  -q, --quiet      no progress line. Default: a bar for one load, a count\n"
    "                   of files for a batch, on standard error when it is a\n"
    "                   terminal.\n";

namespace {

// kWarned means that the output was written but from a damaged input; with kFailed a message has
// already been shown.
enum class Outcome { kConverted, kWarned, kFailed };

bool EndsWith(const std::string& name, const char* suffix) {
  const std::size_t n = std::char_traits<char>::length(suffix);
  // The name must be longer than the suffix, so a file called just ".png" does not count. Case is
  // ignored: "A.PNG" ends with ".png".
  return name.size() > n && strcasecmp(name.c_str() + name.size() - n, suffix) == 0;
}

// --format wins over the extension, so "x.bmp" with --format png holds a PNG. ConvertMany passes
// an empty name to get the batch's format, and the extension it then adds leads ConvertOne to the
// same answer.
OutputFormat FormatFor(const Options& o, const std::string& output) {
  if (o.format != OutputFormat::kByName) return o.format;
  if (EndsWith(output, ".png")) return OutputFormat::kPng;
  return OutputFormat::kBmp;  // .bmp, standard output and a batch's default
}

LoadRequest RequestFor(const Options& o) {
  LoadRequest r;
  r.bits = o.bits;
  r.scale = o.scale;
  r.option = o.option;
  // 256 becomes 0, the same as when --colors is not given, for an 8-bit load cannot hold more
  // colours anyway; 16 stays 16.
  r.maxColors = o.colors < 256 ? static_cast<short>(o.colors) : 0;
  // Only bit 0 changes, and only when one of the two dither options was given: --option 5 with
  // --no-dither gives 4, and --option 4 with --dither gives 5.
  if (o.dither) r.option = static_cast<short>(*o.dither ? r.option | 1 : r.option & ~1);
  r.memory = o.memory;
  r.showErrors = o.showErrors;
  return r;
}

// One INPUT to one OUTPUT; every failure and warning told on the way.
Outcome ConvertOne(const std::string& input, const std::string& output, const Options& o, LoadRequest request) {
  // The way out is made ready first: a 22-megapixel decode should not run
  // only to find that its directory does not exist.
  OutputFile file;
  std::string error;
  if (!file.Open(output, o.noClobber, &error)) {
    Say(error);
    return Outcome::kFailed;
  }
  const std::string name = input == "-" ? "standard input" : input;
  LoadedImage image;
  LoadImage(input, name, request, &image);
  if (!image.ok()) {
    Say(image.failure);
    return Outcome::kFailed;
  }
  Picture picture;
  std::vector<std::uint8_t> bytes;
  if (!ReadPicture(image.bitmap, image.palette, &picture)) {
    Say(name + ": the picture cannot be read back from the library's result");
    return Outcome::kFailed;
  }
  // The whole file is encoded in memory before the first byte is written, so a failure to encode
  // never reaches Write.
  if (!(FormatFor(o, output) == OutputFormat::kPng ? EncodePng(picture, &bytes) : EncodeBmp(picture, &bytes))) {
    Say(output + ": the file cannot be made (not enough memory)");
    return Outcome::kFailed;
  }
  // Commit runs only after Write has taken every byte. It has to stay last, since the help
  // promises that an existing file is replaced only by a whole one.
  if (!file.Write(bytes.data(), bytes.size(), &error) || !file.Commit(&error)) {
    Say(error);
    return Outcome::kFailed;
  }
  // Told only after Commit, because the text says that the picture was written; a damaged input
  // whose output cannot be written therefore counts as failed, not warned.
  if (image.cutShort) {
    Say("warning: " + name +
        ": the image is damaged (its data ends early or is corrupt); what could be read was written");
    return Outcome::kWarned;
  }
  return Outcome::kConverted;
}

// Gives a single conversion the same statuses that ConvertMany draws from its counts.
int StatusOf(Outcome outcome) {
  return outcome == Outcome::kFailed ? kExitFailed : outcome == Outcome::kWarned ? kExitDamaged : kExitOk;
}

std::string NameWithout(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes, and a leading dot is not taken for one: "a/b.tar.gz" gives
  // "b.tar", while ".hidden" stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Settles every output name before any load starts, then lets several threads take inputs from one
// shared counter. A failed input does not stop the others; it is only counted.
int ConvertMany(const Options& o, const LoadRequest& request) {
  const char* extension = FormatFor(o, "") == OutputFormat::kPng ? ".png" : ".bmp";
  std::vector<std::string> outputs;
  // Maps each output to the input that claimed it first. "a/x.png" and "b/x.jpg" both become x.bmp
  // in the directory, and the second is refused here, before two threads could write the same
  // file.
  std::map<std::string, std::string> inputOf;
  for (const std::string& input : o.inputs) {
    if (input == "-") throw UsageError{"convert: standard input (-) has no name to be written under in " + o.outDir};
    std::string output = o.outDir + "/" + NameWithout(input) + extension;
    const auto [at, added] = inputOf.emplace(output, input);
    if (!added) throw UsageError{"convert: " + at->second + " and " + input + " would both be written to " + output};
    outputs.push_back(std::move(output));
  }
  std::string error;
  // Tested once before the threads start, so that a bad directory gives one message rather than
  // one for each input.
  if (!CheckWritableDirectory(o.outDir, &error)) {
    Say(error);
    return kExitFailed;
  }
  const std::size_t total = o.inputs.size();
  unsigned workers = o.jobs != 0 ? o.jobs : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number of cores is not known, and at least one
  // worker is needed.
  if (workers == 0) workers = 1;
  // More workers than files would find nothing to do: 8 cores and 3 files give 3 workers.
  if (workers > total) workers = static_cast<unsigned>(total);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0}, converted{0}, warned{0}, failed{0};
  const auto work = [&] {
    // The atomic next++ hands each index to one worker only, and a worker stops at the first index
    // past the end. No order of finishing follows from it, so outputs are looked up by index.
    for (std::size_t i; (i = next++) < total;) {
      const Outcome outcome = ConvertOne(o.inputs[i], outputs[i], o, request);
      (outcome == Outcome::kConverted ? converted : outcome == Outcome::kWarned ? warned : failed)++;
      ShowProgress(std::to_string(++done) + " of " + std::to_string(total) + " files");
    }
  };
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread is a worker too: 3 workers are 2 new threads and the
  // call of work below.
  for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work);
  work();
  // The threads hold references to this function's locals, so they must all end before it returns,
  // and the counts are final only after this.
  for (std::thread& thread : threads) thread.join();
  ShowProgress("");
  Say(std::to_string(converted) + " converted, " + std::to_string(warned) + " warned, " + std::to_string(failed) +
      " failed");
  // One failure outranks any number of warnings: 8 converted, 1 warned and 1 failed exits with
  // kExitFailed.
  return failed > 0 ? kExitFailed : warned > 0 ? kExitDamaged : kExitOk;
}

}  // namespace

// Every usage error that needs no input is thrown before anything is loaded. Then the palette
// image, if one is named, is loaded once and shared by the single conversion or the whole batch.
int RunConvert(const Options& o) {
  const bool many = !o.outDir.empty();
  if (many && o.inputs.empty()) throw UsageError{"convert: needs INPUT... with -o DIR"};
  if (!many && o.inputs.size() < 2) throw UsageError{"convert: needs INPUT and OUTPUT (or INPUT... -o DIR)"};
  if (!many && o.inputs.size() > 2) {
    throw UsageError{"convert: " + o.inputs[2] + ": an extra argument (one INPUT and one OUTPUT, or INPUT... -o DIR)"};
  }
  if (o.jobs != 0 && !many) throw UsageError{"--jobs: applies to a batch (-o DIR) only"};
  // Without --memory only a single standard input is loaded from memory. The counts were checked
  // above, so inputs[0] exists whenever it is read here.
  if (o.scaleGiven && !o.memory && (many || o.inputs[0] != "-")) {
    throw UsageError{"--scale: applies to JPEG images loaded with --memory (or from standard input) only"};
  }
  if (!many) {
    const std::string& output = o.inputs[1];
    // Standard output and --format need no extension. For the rest this test must come before
    // FormatFor, which would quietly make a BMP of an unknown extension such as ".tif".
    if (o.format == OutputFormat::kByName && output != "-" && !EndsWith(output, ".bmp") && !EndsWith(output, ".png")) {
      throw UsageError{output + ": the output must end in .bmp or .png (or be -, or come with --format)"};
    }
    if (output == "-" && isatty(STDOUT_FILENO)) {
      throw UsageError{"convert: standard output is a terminal: redirect it, or name an OUTPUT file"};
    }
  }
  if (o.quiet) Quiet();

  LoadRequest request = RequestFor(o);
  // Declared outside the block below because request.palette is taken from it and is used until
  // the last conversion has ended.
  LoadedImage callerPalette;
  if (!o.palette.empty()) {
    LoadRequest paletteLoad;
    // Eight bits, so that the load comes back with a palette of at most 256 colours, whatever
    // --bits asks for the images themselves.
    paletteLoad.bits = 8;
    paletteLoad.showErrors = o.showErrors;
    LoadImage(o.palette, "--palette " + o.palette, paletteLoad, &callerPalette);
    if (!callerPalette.ok()) {
      Say(callerPalette.failure);
      return kExitFailed;
    }
    request.palette = callerPalette.palette;
  }
  if (many) return ConvertMany(o, request);
  // Set only after the batch has gone its own way: several loads at once would draw their bars
  // over each other, so a batch shows a count of files instead.
  request.bar = !o.quiet && ProgressShown();
  return StatusOf(ConvertOne(o.inputs[0], o.inputs[1], o, request));
}

}  // namespace dibload::tools
