#include "readers/input_source.h"

#include <cstring>
#include <filesystem>

#include "platform/heap.h"

// TMemAccess: a reading position over the caller's block.

TMemAccess::TMemAccess(const void* block, DWORD length)
    : block_(static_cast<const unsigned char*>(block)), length_(block == nullptr ? 0 : length) {}

void* TMemAccess::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return dibload::platform::HeapAllocate(bytes);
}

void TMemAccess::operator delete(void* object) noexcept { dibload::platform::HeapRelease(object); }

DWORD TMemAccess::Read(void* destination, DWORD count) {
  const DWORD available = length_ - position_;
  const DWORD delivered = count <= available ? count : available;
  if (delivered < count) pastEnd_ = true;
  if (delivered > 0) std::memcpy(destination, block_ + position_, delivered);
  position_ += delivered;
  return delivered;
}

int TMemAccess::GetByte() {
  if (position_ >= length_) {
    pastEnd_ = true;
    return 0;
  }
  return block_[position_++];
}

void TMemAccess::Skip(DWORD count) {
  if (count > length_ - position_) {
    pastEnd_ = true;
    position_ = length_;
  } else {
    position_ += count;
  }
}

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
  // A directory opens as a stream on some systems; it holds no image.
  std::error_code ignored;
  if (fileName == nullptr || std::filesystem::is_directory(fileName, ignored)) {
    *code = DIBLOAD_E_CANNOT_OPEN;
    return;
  }
  try {
    file_ = std::make_unique<std::ifstream>();
    file_->open(fileName, std::ios::in | std::ios::binary);
  } catch (const std::bad_alloc&) {
    // A stream that cannot be had is a file that cannot be opened.
    file_.reset();
    *code = DIBLOAD_E_CANNOT_OPEN;
    return;
  }
  if (file_->fail() || file_->bad()) {
    file_.reset();
    *code = DIBLOAD_E_CANNOT_OPEN;
    return;
  }
  file_->seekg(0, std::ios::end);
  const std::streamoff end = file_->tellg();
  file_->seekg(0, std::ios::beg);
  if (end < 0 || file_->fail()) {  // a directory, or a stream without an end
    file_.reset();
    *code = DIBLOAD_E_CANNOT_OPEN;
    return;
  }
  length_ = static_cast<std::uint64_t>(end);
}

InputSource::~InputSource() {
  delete memory_;
  if (file_) file_->close();
}

std::size_t InputSource::Read(void* destination, std::size_t count) {
  if (memory_ != nullptr) return memory_->Read(destination, static_cast<DWORD>(count));
  if (!file_) return 0;
  file_->read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(file_->gcount());
}

bool InputSource::SeekFromStart(std::uint64_t offset) {
  if (offset > length_) return false;
  if (memory_ != nullptr) {
    memory_->Seek(static_cast<long>(offset), 0);
    return true;
  }
  if (!file_) return false;
  file_->clear();
  file_->seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  return !file_->fail();
}

}  // namespace dibload::readers
