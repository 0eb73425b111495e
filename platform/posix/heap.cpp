/*
 * Hands out malloc memory once the shared failure seam allows it, with null meaning failure even
 * for zero bytes.
 */
#include "platform/heap.h"

#include <cstdlib>

#include "platform/posix/internal.h"

namespace dibload::platform {

void* HeapAllocate(std::size_t bytes) noexcept {
  if (!internal::AllocationAllowed()) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void HeapRelease(void* memory) noexcept { std::free(memory); }

}  // namespace dibload::platform
