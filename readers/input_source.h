// The two kinds of input of a reader: a named file (the standard binary input
// file stream) or the caller's memory (TMemAccess), behind one small face.
#pragma once

#include <dibload/dibload.h>

#include <cstdint>
#include <fstream>
#include <memory>

namespace dibload::readers {

class InputSource {
 public:
  // Opens `buffer` when it is not null (and never touches `fileName`),
  // otherwise the file. On failure `*code` is -98 (no memory for the memory
  // access) or -85 (the file cannot be opened) and the source is closed.
  InputSource(const char* fileName, const void* buffer, DWORD bufferLength, short* code);
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // Copies up to `count` bytes; returns how many were delivered.
  std::size_t Read(void* destination, std::size_t count);
  // Positions the next read `offset` bytes from the start; false past the end.
  bool SeekFromStart(std::uint64_t offset);
  // Bytes in the whole input.
  std::uint64_t Length() const { return length_; }

 private:
  TMemAccess* memory_ = nullptr;
  std::unique_ptr<std::ifstream> file_;
  std::uint64_t length_ = 0;
};

}  // namespace dibload::readers
