// dibload: the command-line face of the library. `dibload --help` tells what
// it does; tests/cli_test.cmake holds it to that.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "tools/cli.h"
#include "tools/option_parser.h"
#include "tools/terminal.h"

namespace {

using namespace dibload::tools;

constexpr const char* kUsage =
    "usage: dibload convert INPUT OUTPUT [options]\n"
    "       dibload convert INPUT... -o DIR [options]\n"
    "       dibload info [--json] FILE...\n"
    "       dibload bench INPUT [--bits N] [--scale N] [--memory] [--repeat N]\n"
    "       dibload scan-gif INPUT\n"
    "       dibload --help | --version | COMMAND --help\n";

constexpr const char* kExitStatuses =
    "\n"
    "Options take their value as --bits 8 or --bits=8 (short: -b 8 or -b8); --\n"
    "ends the options, and - names standard input or output.\n"
    "\n"
    "exit status:\n"
    "  0  done\n"
    "  1  a load, a read or a write failed: one line names the file and the\n"
    "     cause; nothing is left of that output (a batch: any file failed)\n"
    "  2  a usage error: one line names it; nothing was done\n"
    "  3  written, but the input was damaged: its data ended early or turned\n"
    "     corrupt, and what could be read was written, with a warning (a batch:\n"
    "     none failed, some were damaged)\n";

// Whatever is not one of the first three gets the scan-gif text, so callers pass only names that
// IsCommand accepts or the fixed list in Run.
const char* HelpOf(const std::string& command) {
  if (command == "convert") return kConvertHelp;
  if (command == "info") return kInfoHelp;
  if (command == "bench") return kBenchHelp;
  return kScanGifHelp;
}

bool IsHelp(const std::string& word) { return word == "--help" || word == "-h"; }

int Run(int argc, char** argv) {
  // Guards argv[1] here and argv + 2 further down; with exactly two arguments words is simply
  // empty.
  if (argc < 2) throw UsageError{"a command is needed (dibload --help lists them)"};
  const std::string command = argv[1];
  if (IsHelp(command)) {
    std::fputs(kUsage, stdout);
    for (const char* each : {"convert", "info", "bench", "scan-gif"}) std::printf("\n%s", HelpOf(each));
    std::fputs(kExitStatuses, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("dibload %s\n", DibloadVersionText());
    return kExitOk;
  }
  // Has to precede HelpOf and the dispatch below, since both treat an unmatched name as scan-gif.
  if (!IsCommand(command)) throw UsageError{command + ": unknown command (dibload --help lists them)"};
  std::vector<std::string> words(argv + 2, argv + argc);
  // Looks for a help word before any option is parsed, so "convert --bogus --help" prints the help
  // and not an error. After "--" the same word is a file name. A help word in the place of an
  // option's value counts as help too.
  for (const std::string& word : words) {
    if (word == "--") break;
    if (IsHelp(word)) {
      std::fputs(HelpOf(command), stdout);
      std::fputs(kExitStatuses, stdout);
      return kExitOk;
    }
  }
  const Options options = ParseOptions(command, words);
  if (command == "convert") return RunConvert(options);
  if (command == "info") return RunInfo(options);
  if (command == "bench") return RunBench(options);
  return RunScanGif(options);
}

}  // namespace

// Turns what Run throws into one line and an exit status: a UsageError, from the parser or from a
// command, gives kExitUsage, and running out of memory gives kExitFailed.
int main(int argc, char** argv) {
  // A file grown past the process's size limit fails its write (EFBIG),
  // which the tool tells, instead of killing the tool mid-file.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const UsageError& error) {
    Say(error.text);
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    Say("not enough memory");
    return kExitFailed;
  }
}
