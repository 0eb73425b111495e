#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace dibload::tools {
namespace {

// The mode a new file gets from the process's umask, read once: reading it
// means setting it, which must not race with the workers' files.
unsigned NewFileMode() {
  static std::once_flag once;
  static unsigned mode = 0644;
  std::call_once(once, [] {
    const mode_t mask = umask(022);
    umask(mask);
    mode = 0666u & ~static_cast<unsigned>(mask);
  });
  return mode;
}

// The temporary files being written, for a signal that ends the tool: they
// are removed before it dies. A slot's path is copied in before the slot is
// marked taken, and the slot is given back before the file is renamed or
// removed; a signal handler only reads marked slots.
struct TemporarySlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a temporary
  char path[PATH_MAX];
};
TemporarySlot temporaries[64];

void RemoveTemporariesAndDie(int signal) {
  for (TemporarySlot& slot : temporaries) {
    if (slot.state.load() == 2) unlink(slot.path);
  }
  std::signal(signal, SIG_DFL);
  raise(signal);
}

TemporarySlot* Remember(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int each : {SIGINT, SIGTERM, SIGHUP}) {
      if (std::signal(each, RemoveTemporariesAndDie) == SIG_IGN) std::signal(each, SIG_IGN);
    }
  });
  if (path.size() >= PATH_MAX) return nullptr;
  for (TemporarySlot& slot : temporaries) {
    int free = 0;
    if (slot.state.compare_exchange_strong(free, 1)) {
      std::memcpy(slot.path, path.c_str(), path.size() + 1);
      slot.state.store(2);
      return &slot;
    }
  }
  return nullptr;  // more at once than slots: this one is not removed on a signal
}

void Forget(TemporarySlot* slot) {
  if (slot != nullptr) slot->state.store(0);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool CheckWritableDirectory(const std::string& dir, std::string* error) {
  struct stat info {};
  int reason = stat(dir.c_str(), &info) != 0 ? errno : !S_ISDIR(info.st_mode) ? ENOTDIR : 0;
  if (reason == 0) {
    std::string probe = dir + "/.dibload.XXXXXX";
    const int fd = mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
      reason = errno;
    } else {
      close(fd);
      unlink(probe.c_str());
    }
  }
  if (reason == 0) return true;
  *error = dir + ": files cannot be written there: " + std::strerror(reason);
  return false;
}

OutputFile::~OutputFile() {
  if (ownsFd_ && fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
  Forget(static_cast<TemporarySlot*>(slot_));
}

bool OutputFile::Fail(const std::string& what, int error, std::string* text) {
  *text = path_ + ": " + what + ": " + std::strerror(error);
  return false;
}

bool OutputFile::Refuse(std::string* text) {
  *text = path_ + ": exists, not replaced (--no-clobber)";
  return false;
}

bool OutputFile::Open(const std::string& path, bool noClobber, std::string* error) {
  path_ = path == "-" ? "standard output" : path;
  noClobber_ = noClobber;
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return true;
  }
  target_ = path;
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // The file the link leads to is the one replaced; the link stays.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) target_ = resolved;
  }
  struct stat info {};
  const bool exists = stat(target_.c_str(), &info) == 0;
  if (exists && noClobber) return Refuse(error);
  if (exists && S_ISDIR(info.st_mode)) return Fail("cannot be written", EISDIR, error);
  if (exists && !S_ISREG(info.st_mode)) {
    // A device or a pipe: nothing to rename over.
    fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return Fail("cannot be written", errno, error);
    ownsFd_ = true;
    return true;
  }
  mode_ = exists ? static_cast<unsigned>(info.st_mode & 07777) : NewFileMode();
  std::string name = DirectoryOf(target_) + "/." + NameOf(target_) + ".XXXXXX";
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) return Fail("cannot be written", errno, error);
  ownsFd_ = true;
  temporary_ = name;
  slot_ = Remember(temporary_);
  return true;
}

bool OutputFile::Write(const void* bytes, std::size_t size, std::string* error) {
  const auto* at = static_cast<const unsigned char*>(bytes);
  while (size > 0) {
    const ssize_t written = write(fd_, at, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return Fail("cannot be written", errno, error);
    if (written == 0) return Fail("cannot be written", ENOSPC, error);
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool OutputFile::Commit(std::string* error) {
  if (!temporary_.empty() && fchmod(fd_, static_cast<mode_t>(mode_)) != 0) {
    return Fail("cannot be written", errno, error);
  }
  // The close can be the first to hear of a full disk (NFS, quotas).
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) return Fail("cannot be written", errno, error);
  if (temporary_.empty()) return true;
  if (noClobber_) {
    // Refuses, without a race, an output made meanwhile.
    if (link(temporary_.c_str(), target_.c_str()) != 0) {
      return errno == EEXIST ? Refuse(error) : Fail("cannot be written", errno, error);
    }
  } else if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    return Fail("cannot be written", errno, error);
  }
  unlink(temporary_.c_str());
  temporary_.clear();
  // Only now: a signal before this point still finds the name (renamed away
  // or not, removing it is right).
  Forget(static_cast<TemporarySlot*>(slot_));
  slot_ = nullptr;
  return true;
}

}  // namespace dibload::tools
