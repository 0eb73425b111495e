// The two kinds of input of a reader: a named file (the standard binary input
// file stream) or the caller's memory (TMemAccess), behind one small face
// that reads forward: in chunks, by the byte, skipping. Only a reader that
// must know how much input there is asks for it; a file that cannot seek (a
// pipe, a FIFO, standard input) is then held in memory as far as the reader
// can use it, and otherwise never.
#pragma once

#include <dibload/dibload.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/heap.h"

namespace dibload::readers {

class InputSource {
 public:
  // Opens `buffer` when it is not null (and never touches `fileName`),
  // otherwise the file. On failure `*code` is -98 (no memory for the memory
  // access) or -85 (the file cannot be opened, or names a directory) and the
  // source is closed.
  InputSource(const char* fileName, const void* buffer, DWORD bufferLength, short* code);
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // Copies up to `count` bytes; returns how many were delivered (fewer only
  // at the end of the input).
  std::size_t Read(void* destination, std::size_t count);
  // The next byte, or -1 at the end of the input.
  int GetByte();
  // Passes over up to `count` bytes; returns how many there were.
  std::uint64_t Skip(std::uint64_t count);
  // True once a read, a byte or a skip has come up short.
  bool AtEnd() const { return atEnd_; }
  // Positions the next read `offset` bytes from the start; false past the
  // end, and for a stream that would have to go back.
  bool SeekFromStart(std::uint64_t offset);
  // Bytes in the input counted up to `enough` from the start: the whole
  // length when it is shorter, else `enough`. On a stream this holds what it
  // reads in memory, never more than `enough` bytes from the start (the
  // buffer grows as the bytes arrive), so that a stream that never ends costs
  // no more than what the reader can use of it. Nothing when there is no
  // memory to hold them: that is never the end of the data. Readers that only
  // bound a picture by its data ask KnownLength instead.
  std::optional<std::uint64_t> Length(std::uint64_t enough);
  // Bytes in the whole input when they are known without reading ahead (the
  // caller's memory, a file that can seek, a stream already held); nothing
  // on a pipe.
  std::optional<std::uint64_t> KnownLength();
  // Bytes from the reading position to the end, when KnownLength knows them.
  std::optional<std::uint64_t> KnownRemaining();
  // Bytes consumed from the start.
  std::uint64_t Position() const { return position_; }

  // The source itself, for a decoder that reads it through its own means
  // (the GIF decoder and scans): the file stream or the memory access, the
  // other one null. Only before anything was read through this object.
  std::istream* FileStream() const { return file_.get(); }
  TMemAccess* MemoryAccess() const { return memory_; }

 private:
  std::size_t ReadFile(std::uint8_t* destination, std::size_t count);
  // The stream held in memory from where it was when holding began up to
  // `enough` bytes from the start, or to its end; false without memory.
  bool HoldStream(std::uint64_t enough);
  // The length of the caller's memory or of a file that can seek.
  std::optional<std::uint64_t> WholeLength();

  TMemAccess* memory_ = nullptr;
  std::unique_ptr<std::ifstream> file_;
  bool seekable_ = true;
  std::uint64_t position_ = 0;      // bytes consumed from the start
  std::optional<std::uint64_t> length_;
  // A stream's bytes from heldStart_ on, once its length was asked for;
  // heldAt_ is the reading position in them.
  platform::HeapArray<std::uint8_t> held_;
  std::size_t heldBytes_ = 0, heldAt_ = 0, heldRoom_ = 0;
  std::uint64_t heldStart_ = 0;
  bool holding_ = false;
  bool streamEnded_ = false;
  bool atEnd_ = false;
};

}  // namespace dibload::readers
