// Bringing a loaded image to the depth that the caller asked for.
#pragma once

#include <dibload/dibload.h>

namespace dibload::dib {

// `image` holds the address of a locked DibBlock's header; afterwards it holds
// the image to go on with (possibly another block, locked; a replaced block
// has been freed). Returns 1, or the code of a failed colour reduction (the
// image then stays the one from before the reduction).
//
// Depth conversion is still to come: for now every image keeps the depth that
// its reader delivered, and the result is 1.
short ConvertDepth(void** image, short sourceBits, short targetBits, short quantizeOption, short paletteCount,
                   const PALETTEENTRY* paletteEntries, short showErrors, ProgressCallback progress);

}  // namespace dibload::dib
