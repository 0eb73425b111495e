// Inputs built to make a loader reserve far more than their bytes could ever
// fill, or to feed it without end. Each row of tests/bombs/BOMBS.tsv is loaded
// in a child process of its own, so that a load that runs away takes only the
// child with it; the parent reads the child's result code and how far its
// peak virtual size grew during the load through a pipe, and its peak
// resident size from wait4. The resident size alone misses a block that is
// reserved and never touched (a large zero-filled block before its pixels
// are written); the virtual size counts it.
//
// A *-fifo row feeds the load's file road through a named pipe: a writer
// process sends the file, then 0xFF bytes without end until the reader
// closes (for a GIF, 0xFF filler reads as endless 255-byte data sub-blocks).
//
// A facts-<road> row asks for the image's facts instead of loading it, and
// gives the image count when the call succeeds (-1: unknown), else its code.
//
// The time bound only catches a load that hangs; it is not a measure of speed.
#include "tests/support/address_space.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace dibload::test {
namespace {

constexpr long kResidentLimitKb = 64 * 1024;
constexpr long kReservedLimitKb = 256 * 1024;  // growth of the peak virtual size
constexpr auto kHangGuard = std::chrono::seconds(10);
// A child that grows past this is stopped at once rather than left to take
// the machine's memory for the rest of the hang guard.
constexpr long kRunawayKb = 4 * kResidentLimitKb;

struct Bomb {
  std::string file;   // relative to tests/
  std::string entry;  // <format|facts>-<file|memory|fifo>
  short expected = 0;
  std::string note;
};

std::filesystem::path TestsDir() { return std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests"; }

std::vector<Bomb> Bombs() {
  std::ifstream table(TestsDir() / "bombs" / "BOMBS.tsv");
  std::vector<Bomb> bombs;
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    if (fields.size() < 3) {
      ADD_FAILURE() << "BOMBS.tsv: a row needs file, entry and code: " << line;
      continue;
    }
    bombs.push_back({fields[0], fields[1], static_cast<short>(std::stoi(fields[2])), fields.size() > 3 ? fields[3] : ""});
  }
  return bombs;
}

using FileLoad = short (*)(const char*, short, short, HBITMAP*, HPALETTE*, ProgressCallback, short);
using MemoryLoad = short (*)(const void*, DWORD, short, short, HBITMAP*, HPALETTE*, ProgressCallback, short);

short LoadJpegMemoryAtFullSize(const void* buffer, DWORD length, short targetBits, short quantizeOption,
                               HBITMAP* bitmap, HPALETTE* palette, ProgressCallback progress, short showErrors) {
  return LoadJpegMemory(buffer, length, targetBits, 1, quantizeOption, bitmap, palette, progress, showErrors);
}

struct Format {
  const char* name;
  FileLoad file;
  MemoryLoad memory;
};
constexpr Format kFormats[] = {
    {"bmp", LoadBmpFile, LoadBmpMemory},
    {"png", LoadPngFile, LoadPngMemory},
    {"jpeg", LoadJpegFile, LoadJpegMemoryAtFullSize},
    {"gif", LoadGifFile, LoadGifMemory},
};

// The load a row names, or null for an entry that is not known.
std::function<short()> LoadOf(const std::string& entry, const std::filesystem::path& path, const Bytes& bytes) {
  const auto dash = entry.find('-');
  if (dash == std::string::npos) return nullptr;
  const std::string format = entry.substr(0, dash);
  const std::string road = entry.substr(dash + 1);
  if (format == "facts") {
    const auto answer = [](short code, const DibloadImageFacts& f) { return code == DIBLOAD_OK ? short(f.imageCount) : code; };
    if (road == "memory") {
      return [&, answer] {
        DibloadImageFacts f{};
        f.size = sizeof f;
        return answer(ReadImageFactsMemory(bytes.data(), static_cast<DWORD>(bytes.size()), &f), f);
      };
    }
    if (road == "file" || road == "fifo") {
      return [&, answer] {
        DibloadImageFacts f{};
        f.size = sizeof f;
        return answer(ReadImageFactsFile(path.c_str(), &f), f);
      };
    }
    return nullptr;
  }
  for (const Format& f : kFormats) {
    if (format != f.name) continue;
    if (road == "memory") {
      return [&, f] {
        HBITMAP bitmap = nullptr;
        HPALETTE palette = nullptr;
        return f.memory(bytes.data(), static_cast<DWORD>(bytes.size()), 24, 0, &bitmap, &palette, nullptr, 0);
      };
    }
    if (road == "file" || road == "fifo") {
      return [&, f] {
        HBITMAP bitmap = nullptr;
        HPALETTE palette = nullptr;
        return f.file(path.string().c_str(), 24, 0, &bitmap, &palette, nullptr, 0);
      };
    }
  }
  return nullptr;
}

// Sends the file, then filler until the reader goes away.
[[noreturn]] void FeedFifo(const std::filesystem::path& fifo, const Bytes& bytes) {
  signal(SIGPIPE, SIG_IGN);
  const int out = open(fifo.string().c_str(), O_WRONLY);
  if (out < 0) _exit(1);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(out, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) _exit(0);
    sent += static_cast<std::size_t>(n);
  }
  const std::vector<std::uint8_t> filler(65536, 0xFF);
  while (write(out, filler.data(), filler.size()) > 0) {
  }
  _exit(0);
}

// The resident size of a running process, in KiB (0 when it cannot be read).
long ResidentKb(pid_t process) {
  std::ifstream statm("/proc/" + std::to_string(process) + "/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Outcome {
  bool finished = false;  // within the hang guard and the runaway bound
  bool reported = false;  // the child sent its code
  short code = 0;
  long peakKb = 0;
  long reservedKb = 0;
  std::chrono::milliseconds took{};
};

Outcome RunInChild(const std::function<short()>& load) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const long before = PeakVirtualKb();
    const long code = load();
    const long figures[2] = {code, PeakVirtualKb() - before};
    const bool sent = write(channel[1], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  Outcome outcome;
  int status = 0;
  rusage usage{};
  while (true) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done == child) {
      outcome.finished = true;
      break;
    }
    if (std::chrono::steady_clock::now() - start > kHangGuard || ResidentKb(child) > kRunawayKb) {
      kill(child, SIGKILL);
      wait4(child, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  outcome.peakKb = usage.ru_maxrss;
  long figures[2] = {};
  if (read(channel[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures)) {
    outcome.reported = true;
    outcome.code = static_cast<short>(figures[0]);
    outcome.reservedKb = figures[1];
  }
  close(channel[0]);
  return outcome;
}

TEST(BombsTest, EveryBombGivesItsCodeInBoundedMemory) {
  const std::vector<Bomb> bombs = Bombs();
  ASSERT_FALSE(bombs.empty());
  const auto workDir = std::filesystem::temp_directory_path() / ("dibload_bombs_" + std::to_string(getpid()));
  std::filesystem::create_directories(workDir);
  for (const Bomb& bomb : bombs) {
    SCOPED_TRACE(bomb.file + " through " + bomb.entry + (bomb.note.empty() ? "" : " (" + bomb.note + ")"));
    const std::filesystem::path source = TestsDir() / bomb.file;
    ASSERT_TRUE(std::filesystem::is_regular_file(source));
    const Bytes bytes = ReadFileBytes(source);
    const bool fifo = bomb.entry.ends_with("-fifo");
    const std::filesystem::path path = fifo ? workDir / "feed" : source;
    const auto load = LoadOf(bomb.entry, path, bytes);
    ASSERT_TRUE(load) << "unknown entry " << bomb.entry;

    pid_t writer = -1;
    if (fifo) {
      std::filesystem::remove(path);
      ASSERT_EQ(mkfifo(path.string().c_str(), 0600), 0);
      writer = fork();
      if (writer == 0) FeedFifo(path, bytes);
    }
    const Outcome outcome = RunInChild(load);
    if (fifo) {
      // A load that never opened the pipe leaves the writer waiting in open.
      kill(writer, SIGKILL);
      waitpid(writer, nullptr, 0);
      std::filesystem::remove(path);
    }

    EXPECT_TRUE(outcome.finished) << "stopped: still loading after " << kHangGuard.count() << " s or past "
                                  << kRunawayKb / 1024 << " MiB resident";
    EXPECT_TRUE(outcome.reported) << "the load died before it returned";
    if (outcome.reported) EXPECT_EQ(outcome.code, bomb.expected);
    EXPECT_LT(outcome.peakKb, kResidentLimitKb) << "peak resident size in KiB";
    if (outcome.reported) EXPECT_LT(outcome.reservedKb, kReservedLimitKb) << "growth of the peak virtual size in KiB";
    std::printf("  %-48s %-12s code %4d  resident %6ld KiB  reserved %8ld KiB  %5lld ms\n", bomb.file.c_str(),
                bomb.entry.c_str(), outcome.code, outcome.peakKb, outcome.reservedKb,
                static_cast<long long>(outcome.took.count()));
  }
  std::filesystem::remove_all(workDir);
}

}  // namespace
}  // namespace dibload::test
