#include "tools/input_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace dibload::tools {
namespace {

// Reads of this size keep the system calls few on a pipe as on a file.
constexpr std::size_t kBlock = std::size_t{1} << 20;
// The size of a huge page on the machines we run on; rooms are whole ones.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct Descriptor {
  int fd = -1;
  bool owned = false;
  ~Descriptor() {
    if (owned && fd >= 0) close(fd);
  }
};

}  // namespace

InputBytes::Pages::~Pages() {
  if (data != nullptr) munmap(data, room);
}

bool InputBytes::Pages::Grow(std::size_t atLeast) {
  if (atLeast > SIZE_MAX - kHugePage) return false;
  const std::size_t larger = (atLeast + kHugePage - 1) / kHugePage * kHugePage;
  void* grown = data == nullptr ? mmap(nullptr, larger, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : mremap(data, room, larger, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  madvise(grown, larger, MADV_HUGEPAGE);  // a wish: refused, the pages stay small
#endif
  data = static_cast<unsigned char*>(grown);
  room = larger;
  return true;
}

int CheckReadable(const std::string& path, bool* regular) {
  // Not opened: a named pipe would wait here for its writer, and a pipe
  // must be read once only.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  if (regular != nullptr) *regular = S_ISREG(info.st_mode);
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

bool InputBytes::Read(const std::string& path, int* error) {
  Descriptor in;
  if (path == "-") {
    in.fd = STDIN_FILENO;
  } else {
    in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    in.owned = true;
    if (in.fd < 0) return *error = errno, false;
  }
  struct stat info {};
  if (fstat(in.fd, &info) != 0) return *error = errno, false;
  if (S_ISDIR(info.st_mode)) return *error = EISDIR, false;
  // A file's size tells the room at once (one byte more, so that the end
  // shows without growing); a pipe's room doubles as it fills, and the pipe
  // itself is widened so that the writer hands over more at a time.
  const bool file = S_ISREG(info.st_mode) && info.st_size >= 0;
#ifdef F_SETPIPE_SZ
  if (S_ISFIFO(info.st_mode)) fcntl(in.fd, F_SETPIPE_SZ, static_cast<int>(kBlock));
#endif
  if (!pages_.Grow(file ? static_cast<std::size_t>(info.st_size) + 1 : 4 * kBlock)) return *error = ENOMEM, false;
  std::size_t size = 0;
  for (;;) {
    if (size == pages_.room && !pages_.Grow(pages_.room * 2)) return *error = ENOMEM, false;
    const std::size_t want = pages_.room - size < kBlock * 8 ? pages_.room - size : kBlock * 8;
    const ssize_t got = read(in.fd, pages_.data + size, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return *error = errno, false;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  size_ = size;
  return true;
}

}  // namespace dibload::tools
