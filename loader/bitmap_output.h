// The load's two meetings with the graphics interface: reading the caller's
// palette at the start, making the device bitmap and palette at the end.
#pragma once

#include <dibload/dibload.h>

namespace dibload {

inline constexpr int kMaxPaletteEntries = 256;

// The number of entries of `palette` (1..256) copied into `entries`, which has
// room for 256; 0 for a null handle, a handle that is not a palette, a palette
// of more than 256 entries, or one whose entries cannot be read.
short ReadCallerPalette(HPALETTE palette, PALETTEENTRY* entries);

// Makes a logical palette from the colour table of the locked DibBlock whose
// header is at `header` and a device bitmap from its pixels, and stores them
// in *paletteInOut and *bitmapOut (0 where the platform could not make one).
// A block without a colour table gives 0 in *paletteInOut; without memory for
// the palette description, *paletteInOut keeps what it held. The block must
// be in plain form (dib::IsPlainDib): the pipeline checks that before. Returns
// 1.
short MakeBitmapAndPalette(const void* header, HBITMAP* bitmapOut, HPALETTE* paletteInOut);

}  // namespace dibload
