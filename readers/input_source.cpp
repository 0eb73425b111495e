/*
 * Hands a reader its bytes one way, whether they lie in the caller's memory or come from a file
 * stream. GetByte and skips on a stream that cannot seek go through Read, which moves position_
 * and notes a short delivery in atEnd_. Where the length can be had, Skip and SeekFromStart jump
 * instead, within the length that WholeLength finds once and keeps in length_. A stream that
 * cannot seek goes back only inside the bytes HoldStream keeps, which ReadFile hands out before it
 * touches the stream again.
 */
#include "readers/input_source.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

// TMemAccess: a reading position over the caller's block.

TMemAccess::TMemAccess(const void* block, DWORD length)
    : block_(static_cast<const unsigned char*>(block)), length_(block == nullptr ? 0 : length) {}

// Memory comes from the platform heap, so operator delete below must give it back there. The plain
// form throws, since a caller of it does not test for null.
void* TMemAccess::operator new(std::size_t bytes) {
  void* memory = dibload::platform::HeapAllocate(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* TMemAccess::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return dibload::platform::HeapAllocate(bytes);
}

void TMemAccess::operator delete(void* object) noexcept { dibload::platform::HeapRelease(object); }

// Relies on position_ never passing length_, else the subtraction would wrap. With 10 bytes,
// position 8 and a count of 5, it delivers 2 and sets pastEnd_.
DWORD TMemAccess::Read(void* destination, DWORD count) {
  const DWORD available = length_ - position_;
  const DWORD delivered = count <= available ? count : available;
  if (delivered < count) pastEnd_ = true;
  if (delivered > 0) std::memcpy(destination, block_ + position_, delivered);
  position_ += delivered;
  return delivered;
}

// The 0 given at the end looks like a real zero byte; only Good() tells them apart.
int TMemAccess::GetByte() {
  if (position_ >= length_) {
    pastEnd_ = true;
    return 0;
  }
  return block_[position_++];
}

void TMemAccess::Skip(DWORD count) {
  // Compared with what is left, because position_ + count could wrap in a DWORD.
  if (count > length_ - position_) {
    pastEnd_ = true;
    position_ = length_;
  } else {
    position_ += count;
  }
}

// Origin 1 counts from the current position, 2 from the end, anything else from the start: with
// 100 bytes, -10 from origin 2 lands on 90. Landing exactly on the end is allowed. A later good
// seek leaves pastEnd_ set.
void TMemAccess::Seek(long position, int origin) {
  const long base = origin == 1 ? static_cast<long>(position_) : origin == 2 ? static_cast<long>(length_) : 0;
  const long target = base + position;
  if (target < 0 || target > static_cast<long>(length_)) {
    pastEnd_ = true;
    position_ = length_;
  } else {
    position_ = static_cast<DWORD>(target);
  }
}

short TMemAccess::Good() const { return pastEnd_ ? 0 : 1; }

namespace dibload::readers {

InputSource::InputSource(const char* fileName, const void* buffer, DWORD bufferLength, short* code) {
  *code = DIBLOAD_OK;
  if (buffer != nullptr) {
    memory_ = new (std::nothrow) TMemAccess(buffer, bufferLength);
    if (memory_ == nullptr) *code = DIBLOAD_E_MEMORY_INPUT;
    length_ = bufferLength;
    return;
  }
  try {
    // A directory opens as a stream on some systems; it holds no image.
    std::error_code ignored;
    // Null is tested first, as a path cannot be built from it.
    if (fileName == nullptr || std::filesystem::is_directory(fileName, ignored)) {
      *code = DIBLOAD_E_CANNOT_OPEN;
      return;
    }
    file_ = std::make_unique<std::ifstream>();
    file_->open(fileName, std::ios::in | std::ios::binary);
  } catch (const std::bad_alloc&) {
    // A stream that cannot be had is a file that cannot be opened.
    file_.reset();
  }
  if (!file_ || file_->fail() || file_->bad()) {
    // With both sources null, later reads deliver nothing and seeks fail.
    file_.reset();
    *code = DIBLOAD_E_CANNOT_OPEN;
    return;
  }
  // A pipe or a terminal cannot tell its position: read it forward only.
  seekable_ = file_->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in) != std::streampos(-1);
}

InputSource::~InputSource() {
  // Frees the access object only; the block stays the caller's.
  delete memory_;
  if (file_) file_->close();
}

std::size_t InputSource::ReadFile(std::uint8_t* destination, std::size_t count) {
  std::size_t delivered = 0;
  // With 10 bytes held, heldAt_ at 6 and a count of 8, 4 come from here and 4 from the stream.
  if (holding_ && heldAt_ < heldBytes_) {
    delivered = std::min(count, heldBytes_ - heldAt_);
    std::memcpy(destination, held_.get() + heldAt_, delivered);
    heldAt_ += delivered;
  }
  // Past the held bytes the stream goes on where holding stopped.
  if (delivered < count && !streamEnded_) {
    file_->read(reinterpret_cast<char*>(destination + delivered), static_cast<std::streamsize>(count - delivered));
    delivered += static_cast<std::size_t>(file_->gcount());
  }
  return delivered;
}

std::size_t InputSource::Read(void* destination, std::size_t count) {
  std::size_t delivered = 0;
  if (memory_ != nullptr) {
    delivered = memory_->Read(destination, static_cast<DWORD>(std::min<std::size_t>(count, 0xFFFFFFFFu)));
  } else if (file_) {
    delivered = ReadFile(static_cast<std::uint8_t*>(destination), count);
  }
  position_ += delivered;
  if (delivered < count) atEnd_ = true;
  return delivered;
}

int InputSource::GetByte() {
  std::uint8_t byte = 0;
  // Unlike TMemAccess::GetByte, a zero byte and the end stay distinct here.
  return Read(&byte, 1) == 1 ? byte : -1;
}

std::uint64_t InputSource::Skip(std::uint64_t count) {
  if (count == 0) return 0;
  if (memory_ != nullptr || seekable_) {
    const auto length = WholeLength();
    // The max keeps end - position_ from wrapping; an unknown length leaves nothing to skip.
    const std::uint64_t end = length ? std::max(*length, position_) : position_;
    // Clamped because a file stream may accept a seek beyond its end: at 90 of 100, a skip of 20
    // moves 10 and sets atEnd_.
    const std::uint64_t skipped = std::min(count, end - position_);
    if (!SeekFromStart(position_ + skipped)) return 0;
    if (skipped < count) atEnd_ = true;
    return skipped;
  }
  std::uint8_t scratch[4096];
  std::uint64_t skipped = 0;
  while (skipped < count) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - skipped, sizeof scratch));
    const std::size_t got = Read(scratch, want);
    skipped += got;
    if (got < want) break;
  }
  return skipped;
}

bool InputSource::SeekFromStart(std::uint64_t offset) {
  if (memory_ != nullptr) {
    // The constructor sets length_ whenever it makes memory_, so it can be read unchecked.
    if (offset > *length_) return false;
    memory_->Seek(static_cast<long>(offset), 0);
    position_ = offset;
    return true;
  }
  if (!file_) return false;
  if (!seekable_) {
    // Back and forth inside the held bytes while the stream has not been
    // read past them; otherwise forward only.
    const std::uint64_t heldEnd = heldStart_ + heldBytes_;
    if (holding_ && position_ <= heldEnd && offset >= heldStart_ && offset <= heldEnd) {
      heldAt_ = static_cast<std::size_t>(offset - heldStart_);
      position_ = offset;
      return true;
    }
    if (offset < position_) return false;
    const std::uint64_t ahead = offset - position_;
    // If the stream ends first this gives false, yet the bytes passed over stay consumed.
    return Skip(ahead) == ahead;
  }
  const auto length = WholeLength();
  if (!length || offset > *length) return false;
  // A short read leaves the fail bit set, and seekg does nothing on a failed stream.
  file_->clear();
  file_->seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (file_->fail()) return false;
  position_ = offset;
  return true;
}

bool InputSource::HoldStream(std::uint64_t enough) {
  // Later calls extend the same buffer, so heldStart_ stays where the first one put it.
  if (!holding_) {
    holding_ = true;
    heldStart_ = position_;
    heldAt_ = 0;
  }
  constexpr std::size_t kFirstRoom = 1 << 16;
  while (!streamEnded_ && heldStart_ + heldBytes_ < enough) {
    const std::uint64_t wanted = enough - heldStart_ - heldBytes_;
    if (heldBytes_ == heldRoom_) {
      // Twice the room each time, as the bytes arrive, and no more than
      // the reader can use.
      const std::uint64_t room = std::min<std::uint64_t>(std::max(kFirstRoom, 2 * heldRoom_), heldBytes_ + wanted);
      // For 200000 bytes from the start, the room grows to 65536, 131072, then 200000. If memory
      // runs out, the bytes already held remain readable.
      if (room > static_cast<std::size_t>(-1)) return false;
      platform::HeapArray<std::uint8_t> bigger(static_cast<std::size_t>(room));
      if (!bigger) return false;
      if (heldBytes_ > 0) std::memcpy(bigger.get(), held_.get(), heldBytes_);
      held_.swap(bigger);
      heldRoom_ = static_cast<std::size_t>(room);
    }
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(heldRoom_ - heldBytes_, wanted));
    file_->read(reinterpret_cast<char*>(held_.get() + heldBytes_), static_cast<std::streamsize>(ask));
    const auto got = static_cast<std::size_t>(file_->gcount());
    heldBytes_ += got;
    // Only the end of the stream counts as a short read here, so the total is now known and
    // KnownLength can give it.
    if (got < ask) {
      streamEnded_ = true;
      length_ = heldStart_ + heldBytes_;
    }
  }
  return true;
}

std::optional<std::uint64_t> InputSource::Length(std::uint64_t enough) {
  if (file_ && !seekable_) {
    // Only the held bytes can be counted; the stream must not have been read past them.
    if (holding_ && position_ > heldStart_ + heldBytes_) return std::nullopt;
    if (!HoldStream(enough)) return std::nullopt;
    // An earlier call may have held more than is asked for now, hence the min.
    return std::min(heldStart_ + heldBytes_, enough);
  }
  const auto length = WholeLength();
  if (!length) return std::nullopt;
  return std::min(*length, enough);
}

std::optional<std::uint64_t> InputSource::WholeLength() {
  if (length_) return length_;
  if (!file_ || !seekable_) return std::nullopt;
  // A read that came up short leaves the stream failed, and a failed stream
  // cannot tell where it is: the length is asked of a cleared one, and the
  // position put back where the reads had left it.
  const std::ios::iostate state = file_->rdstate();
  file_->clear();
  const std::streampos here = file_->tellg();
  file_->seekg(0, std::ios::end);
  const std::streamoff end = file_->tellg();
  file_->clear();
  file_->seekg(here);
  // Puts back the failed state too, so that asking for the length changes nothing for the reads.
  file_->clear(state);
  if (end < 0) return std::nullopt;
  length_ = static_cast<std::uint64_t>(end);
  return length_;
}

std::optional<std::uint64_t> InputSource::KnownLength() {
  // On a pipe this returns length_ still empty, without reading ahead.
  if (length_ || !file_ || !seekable_) return length_;
  return WholeLength();
}

std::optional<std::uint64_t> InputSource::KnownRemaining() {
  const auto length = KnownLength();
  if (!length) return std::nullopt;
  return *length > position_ ? *length - position_ : 0;
}

}  // namespace dibload::readers
