// Memory for the stand-in's large objects (global blocks, device bitmaps)
// straight from the kernel, on huge pages where it has them.
#pragma once

#include <cstddef>

namespace dibload::platform::internal {

// From this size on, memory is mapped rather than taken from the heap: such
// blocks are written once and soon freed, and touching a fresh mapping of
// 2 MiB pages costs a fraction of touching its 4 KiB pages one fault at a
// time. Below it the C library's heap keeps freed blocks and hands them out
// again already touched, which is cheaper still; from 32 MiB on it maps
// every block afresh, on small pages.
// Under AddressSanitizer everything comes from the heap, whose every block
// it fences.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kMappedFrom = ~std::size_t{0};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::size_t kMappedFrom = ~std::size_t{0};
#else
inline constexpr std::size_t kMappedFrom = std::size_t{32} << 20;
#endif
#else
inline constexpr std::size_t kMappedFrom = std::size_t{32} << 20;
#endif

// `bytes` (at least 1) of zero-filled memory, or null. Fresh pages come zero
// from the kernel, so a large block is never cleared a second time.
void* PageAllocateZeroed(std::size_t bytes) noexcept;

// The same without the guarantee of zeroes: small sizes come from malloc.
void* PageAllocate(std::size_t bytes) noexcept;

// Gives back what PageAllocate or PageAllocateZeroed returned for `bytes`.
void PageRelease(void* memory, std::size_t bytes) noexcept;

}  // namespace dibload::platform::internal
