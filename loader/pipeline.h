// The road that every load takes after its reader: the caller's palette is
// read first, then the reader runs, and the tail is shared: plain form,
// depth conversion, the last progress call, bitmap and palette, block freed.
#pragma once

#include <dibload/dibload.h>

namespace dibload {

struct LoadRequest {
  short targetBits = 24;
  short quantizeOption = 0;
  HBITMAP* bitmapOut = nullptr;
  HPALETTE* paletteInOut = nullptr;
  ProgressCallback progress = nullptr;
  short showErrors = 0;
  // Not null: the load ends with the packed DIB itself, unlocked, handed
  // over here, and makes no bitmap or palette (bitmapOut is not used; the
  // caller's palette is still read through paletteInOut).
  HGLOBAL* dibOut = nullptr;
  // The loads with options: at most this many colours in a reduction (2 to
  // 255; 0 for the depth's own 16 or 256). See ConvertDepth.
  short maxColors = 0;
};

// What a reader gives the pipeline: its result, the locked block it made (or
// null) and the depth of that block as the reader reports it.
struct ReadOutcome {
  short code = DIBLOAD_OK;
  void* image = nullptr;
  short sourceBits = 0;
  // The JPEG road: a block that comes with a failure is still the load's
  // image, and only a complete read (code 1, not stopped) is converted and
  // gets the last progress call.
  bool partialImagesKept = false;
};

// A reader as the pipeline calls it: it reports progress to `progress`,
// keeping each answer in *continueFlag, and shows its own failures.
using ReadStep = ReadOutcome (*)(const void* context, const LoadRequest& request, short* continueFlag);

// Runs one load. A reader failure with no block is returned as it is; after a
// read, the load ends with a bitmap (or the block, for dibOut) and 1, or with a code shown once (-86 or
// the bitmap stage's -89) and every block freed. Null outputs: -88. Nothing throws out of here:
// memory that the reader's own objects could not get becomes -91.
short RunLoad(const LoadRequest& request, ReadStep read, const void* context);

// The memory entry points' rule for a null buffer: an empty one, which holds
// no image. Returns the buffer to read.
const void* MemoryInput(const void* buffer, DWORD* bufferLength);

}  // namespace dibload
