/*
 * Turns the words after the command's name into an Options in one pass from left to right.
 * ParseOptions splits each option word into its name and attached value, finds its row in the
 * kOptions table, checks that the command takes it, and lets the row's apply function check the
 * value and store it. Problems leave as a UsageError, so the caller sees either complete Options
 * or none. The options that choose the depth meet in ChooseDepth, which remembers who chose first.
 */
#include "tools/option_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace dibload::tools {
namespace {

std::optional<long> ParseNumber(const std::string& text) {
  // An empty text has to be refused here: strtol would return 0 for it with end at the terminator,
  // which looks like a good number.
  if (text.empty() || text.size() > 12) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it, so an older error would otherwise count
  // against this number. Text such as "8x" fails because end stops at the x.
  errno = 0;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return n;
}

// Both limits are included, and they also keep the callers' casts to narrower types from losing
// anything.
long NumberIn(const std::string& name, const std::string& text, long low, long high) {
  const auto n = ParseNumber(text);
  if (!n || *n < low || *n > high) {
    throw UsageError{name + ": " + text + " is not a number from " + std::to_string(low) + " to " +
                     std::to_string(high)};
  }
  return *n;
}

// --bits, --colors, --mono and --vga each choose the depth: one of them only.
void ChooseDepth(Options& o, const std::string& name, short bits) {
  // Repeating the same option is allowed and the last value wins: "--bits 8 --bits 4" gives 4,
  // while "--bits 8 --mono" throws.
  if (!o.depthGivenBy.empty() && o.depthGivenBy != name) {
    throw UsageError{name + ": " + o.depthGivenBy + " already chose the depth; give one of --bits, --colors, " +
                     "--mono, --vga"};
  }
  o.depthGivenBy = name;
  o.bits = bits;
}

// One row of the option table. The apply functions capture nothing, so they fit a plain function
// pointer; for an option without a value they receive an empty string.
struct OptionSpec {
  const char* name;
  char shortName;          // 0: none
  bool takesValue;
  const char* commands;    // the commands that take it, each followed by a space
  void (*apply)(Options& o, const std::string& name, const std::string& value);
};

const OptionSpec kOptions[] = {
    {"--bits", 'b', true, "convert bench ",
     [](Options& o, const std::string& name, const std::string& v) {
       const auto n = ParseNumber(v);
       if (!n || (*n != 0 && *n != 1 && *n != 4 && *n != 8 && *n != 24)) {
         throw UsageError{name + ": " + v + " is not one of 0, 1, 4, 8, 24"};
       }
       // Passes the long name and not the spelling used, so that "-b 8 --bits 4" counts as one
       // option given twice.
       ChooseDepth(o, "--bits", static_cast<short>(*n));
     }},
    {"--colors", 'c', true, "convert ",
     [](Options& o, const std::string& name, const std::string& v) {
       o.colors = static_cast<int>(NumberIn(name, v, 2, 256));
       // 16 colours still fit 4 bits; 17 need 8.
       ChooseDepth(o, "--colors", o.colors <= 16 ? 4 : 8);
     }},
    {"--mono", 0, false, "convert ",
     [](Options& o, const std::string&, const std::string&) { ChooseDepth(o, "--mono", 1); }},
    {"--vga", 0, false, "convert ",
     [](Options& o, const std::string&, const std::string&) { ChooseDepth(o, "--vga", 0); }},
    {"--dither", 0, false, "convert ", [](Options& o, const std::string&, const std::string&) { o.dither = true; }},
    {"--no-dither", 0, false, "convert ", [](Options& o, const std::string&, const std::string&) { o.dither = false; }},
    {"--option", 0, true, "convert ",
     [](Options& o, const std::string& name, const std::string& v) {
       o.option = static_cast<short>(NumberIn(name, v, 0, 32767));
     }},
    {"--palette", 'p', true, "convert ",
     [](Options& o, const std::string& name, const std::string& v) {
       if (v.empty()) throw UsageError{name + ": needs a file name"};
       o.palette = v;
     }},
    {"--scale", 0, true, "convert bench ",
     [](Options& o, const std::string& name, const std::string& v) {
       // scaleGiven records that the option was typed, which the number alone might not show.
       o.scale = static_cast<short>(NumberIn(name, v, 1, 8));
       o.scaleGiven = true;
     }},
    {"--memory", 'm', false, "convert bench ",
     [](Options& o, const std::string&, const std::string&) { o.memory = true; }},
    {"--show-errors", 0, false, "convert ",
     [](Options& o, const std::string&, const std::string&) { o.showErrors = true; }},
    {"--quiet", 'q', false, "convert ", [](Options& o, const std::string&, const std::string&) { o.quiet = true; }},
    {"--format", 'f', true, "convert ",
     [](Options& o, const std::string& name, const std::string& v) {
       if (strcasecmp(v.c_str(), "bmp") == 0) {
         o.format = OutputFormat::kBmp;
       } else if (strcasecmp(v.c_str(), "png") == 0) {
         o.format = OutputFormat::kPng;
       } else {
         throw UsageError{name + ": " + v + " is not one of bmp, png"};
       }
     }},
    {"--out-dir", 'o', true, "convert ",
     [](Options& o, const std::string& name, const std::string& v) {
       if (v.empty()) throw UsageError{name + ": needs a directory"};
       o.outDir = v;
     }},
    {"--jobs", 'j', true, "convert ",
     [](Options& o, const std::string& name, const std::string& v) {
       o.jobs = static_cast<unsigned>(NumberIn(name, v, 1, 1024));
     }},
    {"--no-clobber", 'n', false, "convert ",
     [](Options& o, const std::string&, const std::string&) { o.noClobber = true; }},
    {"--json", 0, false, "info ", [](Options& o, const std::string&, const std::string&) { o.json = true; }},
    {"--repeat", 'r', true, "bench ",
     [](Options& o, const std::string& name, const std::string& v) { o.repeat = NumberIn(name, v, 1, 100000); }},
};

// The space added to the command makes the search match whole names at their end: "bench " is
// found in "convert bench ". No row lists scan-gif, so that command takes no options.
bool Takes(const OptionSpec& spec, const std::string& command) {
  return std::strstr(spec.commands, (command + " ").c_str()) != nullptr;
}

const OptionSpec* FindLong(const std::string& name) {
  for (const OptionSpec& spec : kOptions) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// Rows without a short form hold 0, which no letter typed on a command line equals.
const OptionSpec* FindShort(char letter) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.shortName == letter) return &spec;
  }
  return nullptr;
}

}  // namespace

// These names also appear in the dispatch and help list of main.cpp; a new command has to be added
// in each.
bool IsCommand(const std::string& word) {
  return word == "convert" || word == "info" || word == "bench" || word == "scan-gif";
}

Options ParseOptions(const std::string& command, const std::vector<std::string>& words) {
  Options o;
  o.command = command;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // An empty word counts as an input here, which also makes word[1] below valid.
    if (optionsEnded || word == "-" || word.size() < 2 || word[0] != '-') {
      o.inputs.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::string spelled;  // as the user wrote it, for the messages
    std::optional<std::string> attached;
    if (word[1] == '-') {
      const std::size_t equals = word.find('=');
      // Without an equals sign, find returns npos and substr takes the whole word. "--palette="
      // yields an attached value that is empty but present, so it does not swallow the next word
      // and the row's own check refuses it.
      spelled = word.substr(0, equals);
      if (equals != std::string::npos) attached = word.substr(equals + 1);
      spec = FindLong(spelled);
    } else {
      spelled = word.substr(0, 2);
      // Everything after the letter is the value: "-b8" gives "8". Short flags therefore cannot be
      // joined: "-mq" ends in the "takes no value" error.
      if (word.size() > 2) attached = word.substr(2);
      spec = FindShort(word[1]);
    }
    if (spec == nullptr) throw UsageError{spelled + ": unknown option (dibload " + command + " --help lists them)"};
    if (!Takes(*spec, command)) throw UsageError{spelled + ": not an option of " + command};
    std::string value;
    if (spec->takesValue) {
      if (attached) {
        value = *attached;
      } else if (i + 1 < words.size()) {
        // The next word is taken whatever it looks like, even "--" or another option, and the
        // increment keeps the loop from seeing it again.
        value = words[++i];
      } else {
        throw UsageError{spelled + ": needs a value"};
      }
    } else if (attached) {
      throw UsageError{spelled + ": takes no value"};
    }
    spec->apply(o, spelled, value);
  }
  return o;
}

}  // namespace dibload::tools
