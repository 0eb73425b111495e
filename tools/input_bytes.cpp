#include "tools/input_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace dibload::tools {
namespace {

// Reads of this size keep the system calls few on a pipe as on a file.
constexpr std::size_t kBlock = std::size_t{1} << 20;

struct Descriptor {
  int fd = -1;
  bool owned = false;
  ~Descriptor() {
    if (owned && fd >= 0) close(fd);
  }
};

}  // namespace

void InputBytes::Free::operator()(unsigned char* p) const { std::free(p); }

int CheckReadable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info {};
  const int error = fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
  close(fd);
  return error;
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
  // shows without growing); a pipe's room doubles as it fills.
  std::size_t room = S_ISREG(info.st_mode) && info.st_size >= 0 ? static_cast<std::size_t>(info.st_size) + 1 : kBlock;
  std::unique_ptr<unsigned char, Free> bytes(static_cast<unsigned char*>(std::malloc(room)));
  if (!bytes) return *error = ENOMEM, false;
  std::size_t size = 0;
  for (;;) {
    if (size == room) {
      const std::size_t larger = room * 2;
      if (larger < room) return *error = ENOMEM, false;
      auto* grown = static_cast<unsigned char*>(std::realloc(bytes.get(), larger));
      if (grown == nullptr) return *error = ENOMEM, false;
      bytes.release();
      bytes.reset(grown);
      room = larger;
    }
    const std::size_t want = room - size < kBlock * 8 ? room - size : kBlock * 8;
    const ssize_t got = read(in.fd, bytes.get() + size, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return *error = errno, false;
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  data_ = std::move(bytes);
  size_ = size;
  return true;
}

}  // namespace dibload::tools
