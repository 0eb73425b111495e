// Turning a picture upright by its EXIF orientation: the eight ways a camera
// may have stored it (1 as it is; 2 mirrored; 3 turned half round; 4 upside
// down mirrored; 5 to 8 with rows and columns exchanged).
#pragma once

#include <dibload/dibload.h>

namespace dibload::dib {

// Whether `orientation` needs anything done: 2 to 8.
constexpr bool TurnsPicture(int orientation) { return orientation >= 2 && orientation <= 8; }

// A new unlocked block holding the picture of the unlocked plain DibBlock
// `source` (1, 4, 8 or 24 bits) as a viewer shows a picture stored with EXIF
// `orientation` (2..8): the same colour table, width and height (and the
// resolutions) exchanged for 5 to 8. 0 for another orientation, a source
// that is not in plain form, or no memory; the source is left as it was.
HGLOBAL OrientDib(HGLOBAL source, int orientation);

// OrientDib as a step of ReplaceImage, one for each orientation (index 0 and
// 1 are null: nothing to do).
using BlockStep = HGLOBAL (*)(HGLOBAL);
BlockStep OrientationStep(int orientation);

}  // namespace dibload::dib
