/*
 * Copies the entries of a caller's palette into an array, and turns a DIB in memory into a device
 * bitmap with its logical palette. The two calls share the caller's palette handle:
 * ReadCallerPalette must run before MakeBitmapAndPalette overwrites it. The second builds the
 * palette first, then selects and realizes it in a screen DC, because CreateDIBitmap maps colours
 * through the palette selected there.
 */
#include "loader/bitmap_output.h"

#include "dib/dib_block.h"

#include <algorithm>

namespace dibload {
namespace {

// Borrowed screen DC, given back on every path.
class ScreenDc {
 public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_ != nullptr) ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// A logical palette from `count` RGBQUAD entries, or 0. The description lives
// in a temporary global block; without memory for it the result is `fallback`.
HPALETTE PaletteFromTable(const std::uint8_t* table, std::uint32_t count, HPALETTE fallback) {
  // Two WORD fields take 4 bytes and each entry 4 more, so 256 colours fill 1028 of the 1032 bytes
  // asked for.
  dib::NewBlock description(8 + 4 * count);
  if (!description) return fallback;
  auto* palette = reinterpret_cast<LOGPALETTE*>(description.data());
  palette->palVersion = 0x300;
  palette->palNumEntries = static_cast<WORD>(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* quad = table + 4 * i;  // blue, green, red, reserved
    palette->palPalEntry[i] = PALETTEENTRY{quad[2], quad[1], quad[0], 0};
  }
  return CreatePalette(palette);
}

}  // namespace

short ReadCallerPalette(HPALETTE palette, PALETTEENTRY* entries) {
  if (palette == nullptr) return 0;
  WORD count = 0;
  // For a palette, GetObject gives just its entry count as a WORD. That count is checked before
  // the copy, since `entries` has room for 256.
  if (GetObjectA(palette, sizeof count, &count) == 0) return 0;
  if (count == 0 || count > kMaxPaletteEntries) return 0;
  if (GetPaletteEntries(palette, 0, count, entries) == 0) return 0;
  return static_cast<short>(count);
}

short MakeBitmapAndPalette(const void* header, HBITMAP* bitmapOut, HPALETTE* paletteInOut) {
  ScreenDc screen;
  const std::uint32_t count = DibColorCount(header);
  const auto* table = static_cast<const std::uint8_t*>(header) + dib::kHeaderSize;
  *paletteInOut = count > 0 ? PaletteFromTable(table, std::min<std::uint32_t>(count, kMaxPaletteEntries), *paletteInOut)
                            : nullptr;

  HPALETTE previous = nullptr;
  if (*paletteInOut != nullptr) {
    previous = SelectPalette(screen.get(), *paletteInOut, 0);
    RealizePalette(screen.get());
  }
  *bitmapOut = CreateDIBitmap(screen.get(), static_cast<const BITMAPINFOHEADER*>(header), CBM_INIT,
                              DibPixels(header), static_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS);
  // The DC gets its former palette back before ScreenDc releases it; the new palette goes to the
  // caller unselected.
  if (previous != nullptr) SelectPalette(screen.get(), previous, 0);
  return DIBLOAD_OK;
}

}  // namespace dibload
