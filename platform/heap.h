// The ordinary heap, for objects and work buffers. It goes through the
// platform layer so that tests can count allocations and fail the nth one.
#pragma once

#include <cstddef>

namespace dibload::platform {

// Uninitialised memory of `bytes` bytes, or null.
void* HeapAllocate(std::size_t bytes) noexcept;
void HeapRelease(void* memory) noexcept;

}  // namespace dibload::platform
