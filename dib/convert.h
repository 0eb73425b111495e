// Bringing an image to the depth that the caller asked for: the load
// pipeline's ConvertDepth, and the two drivers of the colour quantiser.
// (ConvertDib, the same service on block handles, is public: dibload.h.)
#pragma once

#include <dibload/dibload.h>

namespace dibload::dib {

// `image` holds the address of a locked DibBlock in plain form (1, 4, 8 or
// 24 bits, uncompressed); afterwards it holds the image to go on with,
// locked (a replaced block has been freed), and it always holds a valid one.
//
// Same depth and no caller palette: nothing. 1 bit: nothing. To 1 bit: the
// one-bit dither. Wider than the image (4 to 8 or 24, 8 to 24, 24 with a
// caller palette): nothing, an image is never widened for its own sake.
// Otherwise 4- and 8-bit images are widened to 24 bits and reduced with
// ReduceColors(targetBits) towards the caller's palette when one is given.
//
// maxColors, from 2 to 255 (the loads with options): a reduction to 4 or 8
// bits uses at most that many colours, and a 4- or 8-bit image with more
// entries than that, asked for at its own depth or wider, is reduced at its
// own depth (widened to 24 bits first). 0 (and any other value): the
// depth's 16 or 256, by the rules above.
//
// Returns 1; the code of a failed reduction (-86, -102: the image is then the
// one from before the reduction, for 4 and 8 bits the 24-bit widening); or
// -86 when a widening or one-bit step could not make its block (the image is
// then the one it was given). Every failure is shown here, once.
//
// The reduction's answers to `progress` are kept in *continueFlag (the
// load's flag) when it is given: a stop there is the stop of the load,
// although the image is still reduced whole (QuantizeImage).
short ConvertDepth(void** image, short sourceBits, short targetBits, short quantizeOption, short paletteCount,
                   const PALETTEENTRY* paletteEntries, short showErrors, ProgressCallback progress,
                   short* continueFlag = nullptr, short maxColors = 0);

// Replaces the locked 24-bit image whose address `image` holds by its
// reduction to `depth` (8: 256 colours; 0: the 16 VGA colours with error
// diffusion, at 4 bits; any other value: 16 colours at that depth), towards
// the caller's first paletteCount entries when paletteCount > 0 (cut to the
// depth's room). Returns 1, -86 (no memory for the reduced block) or -102
// (the quantiser failed), each shown once; after a failure the image stays.
// maxColors as for ConvertDepth.
short ReduceColors(void** image, short depth, short quantizeOption, short paletteCount,
                   const PALETTEENTRY* paletteEntries, short showErrors, ProgressCallback progress,
                   short* continueFlag = nullptr, short maxColors = 0);

// The same without a caller palette, leaving the locked source `source`
// alone: on success *result holds the reduced block's address, locked, the
// caller's to free.
short ReduceColorsCopy(const void* source, void** result, short depth, short quantizeOption, short showErrors,
                       ProgressCallback progress);

}  // namespace dibload::dib
