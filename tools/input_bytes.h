// A whole input in memory: a file or standard input ("-"), read in large
// blocks (a pipe as fast as a file), for the memory loads.
#pragma once

#include <cstddef>
#include <string>

namespace dibload::tools {

class InputBytes {
 public:
  // Reads all of `path` ("-": standard input). False with `error` the
  // system's errno when it cannot be opened or read (EISDIR for a directory,
  // ENOMEM when it does not fit in memory).
  bool Read(const std::string& path, int* error);

  const unsigned char* data() const { return pages_.data; }
  std::size_t size() const { return size_; }

 private:
  // The bytes live in pages of their own, asked for as huge pages where the
  // system has them: a 67 MB image then costs a few dozen page faults, not
  // sixteen thousand.
  struct Pages {
    unsigned char* data = nullptr;
    std::size_t room = 0;
    Pages() = default;
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    ~Pages();
    bool Grow(std::size_t atLeast);
  };
  Pages pages_;
  std::size_t size_ = 0;
};

// Whether `path` can be opened for reading as a file: 0, or the errno that
// tells why not (EISDIR for a directory). *regular: it is a regular file
// (not a pipe or a device, which can be read only once).
int CheckReadable(const std::string& path, bool* regular = nullptr);

}  // namespace dibload::tools
