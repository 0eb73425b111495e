// Hostile bytes through every load of a format: each corpus file that is not
// valid as it is, and mutations of each valid one (tests/support/mutations.h:
// truncations, bit flips, lengths and sides set to edges, units doubled,
// dropped and moved, PNG checksums mended), from a file and from memory, at
// 24 and 8 bits (at 8 with the caller's palette for every other input).
// Each load must give an image or a code, show exactly one box for a
// failure (at most one for an image: a read cut short, a reduction that
// failed), leave the outputs alone after a failure, and leave nothing
// behind; and the file and the memory load of an input must give the same
// code and the same picture (a picture that depends on memory the file did
// not fill differs between the two).
//
// DIBLOAD_SWEEP_MUTATIONS sets the mutations of each valid file (default
// 300) and DIBLOAD_SWEEP_EVERY takes every nth valid file only (default 1);
// CTest runs a deterministic part of the sweep by these two, and the whole
// of it under its own label. An input that does not hold is written to
// sweep_findings/ in the working directory, to replay.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "tests/support/every_load.h"
#include "tests/support/mutations.h"

namespace dibload::test {
namespace {

using dibload::testing::MessageBoxRecord;

long Setting(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : fallback;
}

// A palette of 16 colours of the caller's, to map to.
HPALETTE CallerPalette() {
  alignas(LOGPALETTE) std::uint8_t storage[sizeof(LOGPALETTE) + 16 * sizeof(PALETTEENTRY)] = {};
  auto* palette = reinterpret_cast<LOGPALETTE*>(storage);
  palette->palVersion = 0x300;
  palette->palNumEntries = 16;
  for (int i = 0; i < 16; ++i) {
    palette->palPalEntry[i] = PALETTEENTRY{BYTE(i * 17), BYTE(255 - i * 13), BYTE((i * 71) & 255), 0};
  }
  return CreatePalette(palette);
}

// What is wrong with one load (empty when it holds).
std::string Fault(Format format, const LoadResult& r, const std::vector<MessageBoxRecord>& boxes) {
  std::ostringstream out;
  if (r.code == DIBLOAD_OK) {
    if (!r.madeBitmap || r.picture.width == 0) out << "1 without a bitmap; ";
    if (boxes.size() > 1) out << "1 with " << boxes.size() << " boxes; ";
    return out.str();
  }
  // A JPEG whose header cannot be read gives libjpeg's message code (0 or
  // more); every other failure is negative.
  if (r.code > 0 && format != Format::kJpeg) out << "positive code " << r.code << "; ";
  if (!r.bitmapUntouched) out << "bitmapOut written after " << r.code << "; ";
  if (!r.paletteUntouched) out << "paletteInOut written after " << r.code << "; ";
  if (boxes.size() != 1) out << boxes.size() << " boxes for " << r.code << "; ";
  return out.str();
}

struct Tally {
  long inputs = 0, mutations = 0, loads = 0, images = 0, faults = 0, largeCanvases = 0;
  std::map<short, long> codes;
  double slowestMs = 0;
  std::string slowest;
};

class Sweep {
 public:
  Sweep(Format format, std::filesystem::path scratch) : format_(format), scratch_(std::move(scratch)) {
    std::filesystem::create_directories(scratch_);
    callerPalette_ = CallerPalette();
  }
  ~Sweep() {
    DeleteObject(callerPalette_);
    std::filesystem::remove_all(scratch_);
  }

  // Loads `bytes` every way; `name` says where it came from.
  void Run(const Bytes& bytes, const std::string& name, bool withCallerPalette) {
    // A GIF canvas is bounded by the absolute limit only, and a mutated
    // screen may rightly ask for gigabytes: the sweep passes over canvases
    // beyond 2^25 pixels (a 5,000 x 4,000 screen still loads).
    if (mutations::GifCanvasPixels(bytes) > (std::uint64_t{1} << 25)) {
      ++tally.largeCanvases;
      return;
    }
    ++tally.inputs;
    const auto path = scratch_ / ("input" + std::filesystem::path(name).extension().string());
    WriteFileBytes(path, bytes);
    std::string faults;
    for (short bits : {short{24}, short{8}}) {
      const LoadRequestFor request{.targetBits = bits,
                                   .callerPalette = bits == 8 && withCallerPalette ? callerPalette_ : nullptr,
                                   .showErrors = 1};
      LoadResult results[2];
      for (Road road : {Road::kFile, Road::kMemory}) {
        const auto live = dibload::testing::Live();
        const auto start = std::chrono::steady_clock::now();
        const LoadResult r = LoadThrough(format_, road, path, bytes, request);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (ms > tally.slowestMs) {
          tally.slowestMs = ms;
          tally.slowest = name;
        }
        ++tally.loads;
        ++tally.codes[r.code];
        if (r.code == DIBLOAD_OK) ++tally.images;
        const std::string fault = Fault(format_, r, Boxes());
        if (!fault.empty()) faults += std::string(NameOf(road)) + " at " + std::to_string(bits) + ": " + fault;
        if (!(dibload::testing::Live() == live)) faults += std::string(NameOf(road)) + " at " + std::to_string(bits) + ": left something behind; ";
        results[road == Road::kFile ? 0 : 1] = r;
      }
      const LoadResult& f = results[0];
      const LoadResult& m = results[1];
      if (f.code != m.code) {
        faults += "at " + std::to_string(bits) + ": file " + std::to_string(f.code) + ", memory " + std::to_string(m.code) + "; ";
      } else if (f.picture != m.picture || f.bitmapBits != m.bitmapBits) {
        faults += "at " + std::to_string(bits) + ": the file and the memory load give different pictures; ";
      }
    }
    if (!faults.empty()) Report(bytes, name, faults);
  }

  Tally tally;

 private:
  void Report(const Bytes& bytes, const std::string& name, const std::string& faults) {
    ++tally.faults;
    std::string file = name;
    for (char& c : file) {
      if (c == '/' || c == ' ') c = '_';
    }
    const auto folder = std::filesystem::current_path() / "sweep_findings";
    std::filesystem::create_directories(folder);
    WriteFileBytes(folder / file, bytes);
    if (tally.faults <= 10) ADD_FAILURE() << name << ": " << faults << " (kept as sweep_findings/" << file << ")";
  }

  Format format_;
  std::filesystem::path scratch_;
  HPALETTE callerPalette_ = nullptr;
};

class MutationSweepTest : public LeakCheckedTest, public ::testing::WithParamInterface<Format> {};

TEST_P(MutationSweepTest, HostileBytesGiveAnImageOrACodeAndTheSamePictureEveryWay) {
  dibload::testing::RecordMessageBoxes(true);
  const Format format = GetParam();
  const long mutations = Setting("DIBLOAD_SWEEP_MUTATIONS", 300);
  const long every = std::max(1L, Setting("DIBLOAD_SWEEP_EVERY", 1));
  Sweep sweep(format, std::filesystem::temp_directory_path() /
                          ("dibload_sweep_" + std::string(NameOf(format)) + "_" + std::to_string(getpid())));

  std::vector<CorpusEntry> files = Corpus(NameOf(format));
  if (format == Format::kPng) {
    for (const CorpusEntry& e : Corpus("photo")) files.push_back(e);
  }
  long valid = 0;
  for (const CorpusEntry& entry : files) {
    const auto path = DataDir() / "corpus" / entry.file;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << entry.file;
    const Bytes bytes = ReadFileBytes(path);
    if (entry.valid == "no") {
      sweep.Run(bytes, entry.file, false);
      continue;
    }
    if (valid++ % every != 0) continue;
    sweep.Run(bytes, entry.file, false);
    const std::uint64_t seed = mutations::SeedOf(entry.file, 0);
    for (long i = 0; i < mutations; ++i) {
      int kind = 0;
      const Bytes mutated = mutations::Mutate(bytes, seed + static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i), &kind);
      ++sweep.tally.mutations;
      sweep.Run(mutated, entry.file + "." + std::to_string(i) + std::filesystem::path(entry.file).extension().string(),
                i % 2 == 1);
    }
  }
  // The recorded faults of the past, replayed by their format.
  for (const auto& file : std::filesystem::directory_iterator(std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions")) {
    Format of;
    if (FormatOfPath(file.path(), &of) && of == format) {
      sweep.Run(ReadFileBytes(file.path()), "regressions/" + file.path().filename().string(), false);
    }
  }

  const Tally& t = sweep.tally;
  std::printf("  %s: %ld inputs (%ld mutations of %ld of the %ld valid files, every %ld), %ld loads, %ld images, "
              "%ld inputs that did not hold, %ld GIF canvases too large to sweep; slowest load %.1f ms (%s)\n  codes:",
              NameOf(format), t.inputs, t.mutations, (valid + every - 1) / every, valid, every, t.loads, t.images,
              t.faults, t.largeCanvases, t.slowestMs, t.slowest.c_str());
  for (const auto& [code, count] : t.codes) std::printf(" %d x%ld", code, count);
  std::printf("\n");
  EXPECT_EQ(t.faults, 0) << "inputs that did not hold (kept in sweep_findings/)";
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, MutationSweepTest, ::testing::ValuesIn(kEveryFormat),
                         [](const ::testing::TestParamInfo<Format>& p) { return std::string(NameOf(p.param)); });

}  // namespace
}  // namespace dibload::test
