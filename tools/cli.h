// What the parts of the dibload tool share: the options as the parser leaves
// them, the exit statuses, and the commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dibload::tools {

// The exit statuses, the same for every command (--help tells them).
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,   // a load, a read or a write failed: nothing was written for it
  kExitUsage = 2,    // the command line was wrong: nothing was done
  kExitDamaged = 3,  // written, but the input was damaged: the load was cut short
};

enum class OutputFormat { kByName, kBmp, kPng };

struct Options {
  std::string command;
  std::vector<std::string> inputs;  // every positional argument, in order
  std::string outDir;               // convert -o DIR
  std::string palette;
  OutputFormat format = OutputFormat::kByName;
  short bits = 24;
  short option = 0;
  int colors = 0;               // --colors N; 0 when not asked
  std::string depthGivenBy;     // the option that chose the depth, if any
  std::optional<bool> dither;   // --dither / --no-dither, over bit 0 of --option
  short scale = 1;
  bool scaleGiven = false;
  bool memory = false, showErrors = false, quiet = false, noClobber = false, json = false;
  long repeat = 20;
  unsigned jobs = 0;  // 0: one load for each core
};

// A usage error: one line naming what was wrong, exit status 2.
struct UsageError {
  std::string text;
};

// The commands. Each takes the parsed options and returns the exit status;
// a usage error found late (one that needs the input) is thrown.
int RunConvert(const Options& options);
int RunInfo(const Options& options);
int RunBench(const Options& options);
int RunScanGif(const Options& options);

// Each command's help, with its synopsis first.
extern const char kConvertHelp[];
extern const char kInfoHelp[];
extern const char kBenchHelp[];
extern const char kScanGifHelp[];

}  // namespace dibload::tools
