// Decoding of the packed DIBs that CreateDIBitmap accepts, into the screen's
// pixel format.
#pragma once

#include <dibload/platform.h>

#include "platform/dib_formats.h"
#include "platform/posix/internal.h"
#include "platform/posix/page_memory.h"

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace dibload::platform::internal {

// The largest device bitmap that the stand-in makes: the library's bound.
inline constexpr std::uint64_t kMaxBitmapPixels = kMaxPicturePixels;

// Leaves new elements uninitialised: a decode writes every pixel anyway, and
// zeroing a large bitmap first costs as much again. A large bitmap is mapped
// (PageAllocate), on huge pages where the kernel has them.
template <class T>
struct UninitialisedAllocator {
  using value_type = T;
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  T* allocate(std::size_t count) {
    // The stand-in's records fail as a test asks (the caller turns that into
    // the system's 0); so does a size that cannot be counted.
    if (!RecordAllocationAllowed() || count > ~std::size_t{0} / sizeof(T)) throw std::bad_alloc();
    void* memory = PageAllocate(count * sizeof(T));
    if (memory == nullptr) throw std::bad_alloc();
    return static_cast<T*>(memory);
  }
  void deallocate(T* memory, std::size_t count) noexcept { PageRelease(memory, count * sizeof(T)); }
  template <class U>
  bool operator==(const UninitialisedAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

struct ScreenImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t, UninitialisedAllocator<std::uint32_t>> pixels;  // 0x00RRGGBB, top row first
};

// Decodes the DIB described by `info` with its pixels at `bits`. false for
// anything that Windows would refuse or that would need a read outside the
// memory handed in.
bool DecodePackedDib(const BITMAPINFO* info, const void* bits, ScreenImage* out);

// Width, height and whether `info` can be read at all; used to size a bitmap
// that is created without CBM_INIT.
bool ReadDibSize(const BITMAPINFOHEADER* header, std::int32_t* width, std::int32_t* height);

}  // namespace dibload::platform::internal
