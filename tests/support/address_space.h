// What a load reserves, measured where nothing else runs: the load in a child
// process of its own, which reports its result code and how far its peak
// virtual size (VmPeak) grew while the load ran. Unlike the resident size,
// this counts memory that was reserved and never touched, as a large
// zero-filled block is until its pages are written: a bomb that allocates
// gigabytes before it fails shows here even when its resident size stays low.
#pragma once

#include <functional>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#endif

namespace dibload::test {

struct ReservedOutcome {
  bool reported = false;  // the child sent its figures
  short code = 0;
  long reservedKb = 0;  // growth of the peak virtual size during the load
};

#if defined(_WIN32)
// Windows has no fork: the load runs in this process, and what it reserved
// is how far the process's peak commit grew while it ran (a peak only grows:
// a bomb that commits gigabytes shows, a load within earlier peaks shows 0).
inline long PeakCommitKb() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long>(counters.PeakPagefileUsage / 1024);
}

inline ReservedOutcome ReserveInChild(const std::function<short()>& load) {
  const long before = PeakCommitKb();
  const short code = load();
  return {true, code, PeakCommitKb() - before};
}
#else

// VmPeak of this process in KiB (0 when it cannot be read).
inline long PeakVirtualKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
  }
  return 0;
}

inline ReservedOutcome ReserveInChild(const std::function<short()>& load) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const long before = PeakVirtualKb();
    const short code = load();
    const long figures[2] = {code, PeakVirtualKb() - before};
    const bool sent = write(channel[1], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  ReservedOutcome outcome;
  long figures[2] = {};
  if (child > 0 && read(channel[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures)) {
    outcome.reported = true;
    outcome.code = static_cast<short>(figures[0]);
    outcome.reservedKb = figures[1];
  }
  close(channel[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return outcome;
}
#endif

}  // namespace dibload::test
