// The ordinary heap of the Windows build: the C runtime's, with no seams (the
// tests that fail allocations run against the POSIX stand-in).
#include "platform/heap.h"

#include <cstdlib>

namespace dibload::platform {

void* HeapAllocate(std::size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }

void HeapRelease(void* memory) noexcept { std::free(memory); }

}  // namespace dibload::platform
