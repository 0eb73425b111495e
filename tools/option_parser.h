// The tool's command line as people type it: `--bits=8` and `--bits 8`,
// short forms (`-b 8`, `-b8`), `--` ending the options, `-` as a name.
#pragma once

#include <string>
#include <vector>

#include "tools/cli.h"

namespace dibload::tools {

// True for the commands the tool knows.
bool IsCommand(const std::string& word);

// Parses the words after the command's name into Options: the options that
// command takes, in any order among its positional arguments. Throws
// UsageError for an option the command does not take, a missing or bad
// value, or two options that choose the depth. The number of positional
// arguments is the command's to check.
Options ParseOptions(const std::string& command, const std::vector<std::string>& words);

}  // namespace dibload::tools
