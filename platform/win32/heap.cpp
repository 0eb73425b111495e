// The ordinary heap of the Windows build: the C runtime's. Test programs may
// put a seam in front of it (platform/win32/heap_seam.h); the DLL has none.
#include "platform/heap.h"

#include <atomic>
#include <cstdlib>

#include "platform/win32/heap_seam.h"

namespace dibload::platform {
namespace {
std::atomic<win32::AllocationAllowedFn> allocationSeam{nullptr};
}  // namespace

void win32::SetAllocationSeam(AllocationAllowedFn allowed) noexcept { allocationSeam.store(allowed); }

void* HeapAllocate(std::size_t bytes) noexcept {
  const win32::AllocationAllowedFn allowed = allocationSeam.load(std::memory_order_relaxed);
  if (allowed != nullptr && !allowed()) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void HeapRelease(void* memory) noexcept { std::free(memory); }

}  // namespace dibload::platform
