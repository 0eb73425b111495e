// Decoding of the packed DIBs that CreateDIBitmap accepts, into the screen's
// pixel format.
#pragma once

#include <dibload/platform.h>

#include "platform/dib_formats.h"
#include "platform/posix/internal.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace dibload::platform::internal {

// The largest device bitmap that the stand-in makes: the library's bound.
inline constexpr std::uint64_t kMaxBitmapPixels = kMaxPicturePixels;

// Leaves new elements uninitialised: a decode writes every pixel anyway, and
// zeroing a large bitmap first costs as much again.
template <class T>
struct UninitialisedAllocator : RecordAllocator<T> {
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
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
