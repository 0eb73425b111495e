#include "platform/posix/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace dibload::platform::internal {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

// The length of the mapping for `bytes`: whole pages of the ordinary size
// (the part of the last 2 MiB that is left over gets small pages).
std::size_t MappedLength(std::size_t bytes) {
  static const std::size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return RoundUp(bytes, page);
}

// A mapping of `bytes` (whole pages) that starts on a 2 MiB boundary, so that
// the kernel can back every whole 2 MiB of it with a huge page: a larger
// mapping trimmed at both ends.
void* MapAligned(std::size_t bytes) noexcept {
  const std::size_t slack = kHugePage;
  void* raw = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + bytes + slack;
  if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  void* memory = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Advice only: without huge pages the mapping works as well, slower.
  madvise(memory, bytes, MADV_HUGEPAGE);
#endif
  return memory;
}

}  // namespace

void* PageAllocateZeroed(std::size_t bytes) noexcept {
  if (bytes < kMappedFrom) return std::calloc(1, bytes == 0 ? 1 : bytes);
  return MapAligned(MappedLength(bytes));
}

void* PageAllocate(std::size_t bytes) noexcept {
  if (bytes < kMappedFrom) return std::malloc(bytes == 0 ? 1 : bytes);
  return MapAligned(MappedLength(bytes));
}

void PageRelease(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes < kMappedFrom) {
    std::free(memory);
    return;
  }
  munmap(memory, MappedLength(bytes));
}

}  // namespace dibload::platform::internal
