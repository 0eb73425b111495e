#include "dib/convert.h"

namespace dibload::dib {

short ConvertDepth(void** image, short, short, short, short, const PALETTEENTRY*, short, ProgressCallback) {
  (void)image;
  return DIBLOAD_OK;
}

}  // namespace dibload::dib
