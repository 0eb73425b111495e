// The plain form of an image: what the depth conversion, the quantiser and
// the bitmap stage work with. A reader may deliver 16- and 32-bit pixels and
// run-length-encoded rows as the file holds them; this step turns them into
// plain rows once, so that no later stage needs a rule for them.
#pragma once

#include <dibload/dibload.h>

namespace dibload::dib {

// Whether the block whose header is at `header` must go through ToPlainForm
// before the depth conversion: 16 or 32 bits, or run-length encoded.
bool NeedsPlainForm(const void* header);

// A new unlocked block holding the image of the unlocked block `source` in
// plain form, or 0 (not a loaded 16/32-bit or RLE image, a header that
// overstates its block, or no memory); the source is left as it was.
// - 16 and 32 bits (uncompressed or bit fields): 24 bits, each channel
//   widened by repeating its bits; the optional colour table that may follow
//   the masks stays the image's table (masks are not colours).
// - BI_RLE8, BI_RLE4: uncompressed rows at the same depth and table; pixels
//   that the data skips are colour 0.
HGLOBAL ToPlainForm(HGLOBAL source);

}  // namespace dibload::dib
