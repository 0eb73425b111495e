// What the stand-in's modules share with each other, and nothing else does.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>

namespace dibload::platform::internal {

// Counts one allocation; false when the failure seam says that it must fail.
bool AllocationAllowed();

// Counts one allocation of the stand-in's own records (its maps of blocks,
// DCs and objects, a palette's entries, a bitmap's pixels, recorded boxes);
// false when the record seam says that it must fail.
bool RecordAllocationAllowed();

// The allocator of every container of the stand-in: the standard one behind
// the record seam. Its failure is the standard one's (std::bad_alloc), which
// every call of the stand-in catches and turns into the system's failure (a
// null handle, 0): no exception leaves a Windows call.
template <class T>
struct RecordAllocator {
  using value_type = T;
  RecordAllocator() = default;
  template <class U>
  RecordAllocator(const RecordAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) {
    if (!RecordAllocationAllowed()) throw std::bad_alloc();
    return std::allocator<T>().allocate(count);
  }
  void deallocate(T* memory, std::size_t count) noexcept { std::allocator<T>().deallocate(memory, count); }
  template <class U>
  bool operator==(const RecordAllocator<U>&) const noexcept {
    return true;
  }
};

// When `address` lies inside a live global block: the bytes from it to the
// block's end. Otherwise nothing (the caller must ask IsBadReadPtr).
std::optional<std::size_t> GlobalBytesFrom(const void* address);

// The relocation mode back to its default, for ResetSeams.
void ResetRelocationMode();

// Live counts for the test seams.
std::size_t LiveGlobalBlocks();
std::size_t LiveGdiObjects();
std::size_t BorrowedDcs();

}  // namespace dibload::platform::internal
