// What every load fuzz target holds any bytes to: a result code or an image
// whose device bitmap is whole, no read or write outside a buffer (the
// sanitizers), and nothing left behind.
#pragma once

#include <cstdlib>

#include <dibload/dibload.h>

#include "platform/testing.h"

using MemoryLoad = short(DIBLOAD_STDCALL*)(const void*, DWORD, short, short, HBITMAP*, HPALETTE*, ProgressCallback,
                                           short);

// `libraryCodes`: failures may also be a decoding library's own codes, 0 or
// positive but never 1 (the JPEG loads).
inline void CheckLoad(MemoryLoad load, const std::uint8_t* data, std::size_t size, short targetBits,
                      bool libraryCodes = false) {
  const auto before = dibload::testing::Live();
  HBITMAP bitmap = nullptr;
  HPALETTE palette = nullptr;
  const short code = load(data, static_cast<DWORD>(size), targetBits, 0, &bitmap, &palette, nullptr, 0);
  if (code == DIBLOAD_OK) {
    // Every image that a reader accepts makes a device bitmap.
    if (bitmap == nullptr) std::abort();
    // Read the bottom and top rows back: the device bitmap must be whole.
    BITMAP record{};
    if (GetObjectA(bitmap, sizeof record, &record) == sizeof record) {
      BITMAPINFO info{};
      info.bmiHeader = {40, record.bmWidth, record.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
      void* row = std::malloc(std::size_t(record.bmWidth) * 4);
      HDC dc = GetDC(nullptr);
      if (row != nullptr) {
        if (GetDIBits(dc, bitmap, 0, 1, row, &info, DIB_RGB_COLORS) != 1) std::abort();
        if (GetDIBits(dc, bitmap, UINT(record.bmHeight - 1), 1, row, &info, DIB_RGB_COLORS) != 1) std::abort();
      }
      ReleaseDC(nullptr, dc);
      std::free(row);
    }
    DeleteObject(bitmap);
    DeleteObject(palette);
  } else if (code >= 0 && !libraryCodes) {
    std::abort();  // every failure is a negative code
  }
  if (!(dibload::testing::Live() == before)) std::abort();  // a leak
}
