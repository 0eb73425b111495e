// The road of each format's load, reached by the format: the eight entry
// points and the any-image loads take the same one.
#pragma once

#include "loader/pipeline.h"
#include "readers/image_format.h"

namespace dibload {

// The input of a load: the caller's memory when `buffer` is not null (a
// memory entry point has already turned a null buffer into an empty one),
// else the named file. `scale` is a JPEG's, 1 for the file loads.
struct LoadInput {
  const char* fileName = nullptr;
  const void* buffer = nullptr;
  DWORD bufferLength = 0;
  short scale = 1;
};

// What the loads with options add to the road, inside the reading step: a
// bound on the picture read from its header first (0: none), and turning a
// JPEG upright by its EXIF orientation before the depth conversion.
struct LoadExtras {
  DWORD maxPixels = 0;
  bool applyOrientation = false;
};

// One load of an image of `format` through its reader and the pipeline.
// kUnknown reads nothing and fails with DIBLOAD_E_UNKNOWN_FORMAT, shown once
// (after the outputs are checked, as every load checks them first).
short LoadFormat(readers::ImageFormat format, const LoadInput& input, const LoadRequest& request,
                 const LoadExtras& extras = {});

}  // namespace dibload
