// The ordinary heap, for objects and work buffers. It goes through the
// platform layer so that tests can count allocations and fail the nth one.
#pragma once

#include <cstddef>

namespace dibload::platform {

// Uninitialised memory of `bytes` bytes, or null.
void* HeapAllocate(std::size_t bytes) noexcept;
void HeapRelease(void* memory) noexcept;

}  // namespace dibload::platform

namespace dibload::platform {

// An array of `count` trivially constructible elements on the ordinary heap,
// uninitialised unless asked, freed with its owner. Empty when there is no
// memory (or the size overflows): test with operator bool.
template <class T>
class HeapArray {
 public:
  HeapArray() = default;
  explicit HeapArray(std::size_t count, bool zeroed = false) { Reset(count, zeroed); }
  ~HeapArray() { HeapRelease(data_); }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;

  bool Reset(std::size_t count, bool zeroed = false) {
    HeapRelease(data_);
    data_ = nullptr;
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) return false;
    data_ = static_cast<T*>(HeapAllocate(count * sizeof(T)));
    if (data_ != nullptr && zeroed) __builtin_memset(static_cast<void*>(data_), 0, count * sizeof(T));
    return data_ != nullptr;
  }
  void swap(HeapArray& other) noexcept {
    T* mine = data_;
    data_ = other.data_;
    other.data_ = mine;
  }
  explicit operator bool() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
};

}  // namespace dibload::platform
