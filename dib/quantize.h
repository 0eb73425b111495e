// The colour quantiser: brings a 24-bit image to at most 16 or 256 colours.
#pragma once

#include <dibload/dibload.h>

namespace dibload::dib {

// The 16 colours of reductionMode 0: the standard palette of a Windows VGA
// display, in its order (black, dark red, dark green, dark yellow, dark blue,
// dark magenta, dark cyan, light grey C0C0C0, dark grey 808080, red, green,
// yellow, blue, magenta, cyan, white; the dark ones at 0x80).
extern const PALETTEENTRY kVgaColors[16];

// Writes into `reduced` (a locked, zero-filled block of at least
// 40 + 4 x maxColors + stride x height bytes) the image of the locked 24-bit
// DIB `source` at `depth` (4 or 8) bits, whose colour table is the palette
// used: biClrUsed = biClrImportant = its count, at most maxColors.
//
// reductionMode 0: the 16 VGA colours above. 1: an adaptive palette chosen for
// the image (its own colours, exactly, when it has no more than maxColors).
// 2: the caller's first paletteCount entries (at most maxColors).
// quantizeOption bit 0: set, Floyd-Steinberg error diffusion (serpentine);
// clear, every pixel its nearest colour.
//
// Progress: 34 at the start, 40 once the palette is chosen, then at a modest
// rate up to 99; each answer is kept in *continueFlag when it is given. An
// answer of 0 ends the calls, not the work: the palette is finished without
// its refinement passes (when it was not yet chosen) and every row not yet
// mapped gets each pixel's nearest colour, so that the image is whole.
// Returns 1; 0 for a source that is not an uncompressed 24-bit DIB that its
// block holds, a depth other than 4 or 8, a block too small, or no memory.
// The source is neither changed nor moved. Nothing is shown here.
short QuantizeImage(const void* source, void* reduced, short depth, short maxColors, short quantizeOption,
                    short reductionMode, short paletteCount, const PALETTEENTRY* paletteEntries, short showErrors,
                    ProgressCallback progress, short* continueFlag = nullptr);

}  // namespace dibload::dib
