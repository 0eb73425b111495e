// JPEGs made to order with libjpeg's compressor, for the reader's tests.
#pragma once

#include <functional>

#include "tests/support/test_support.h"

namespace dibload::test {

struct JpegSpec {
  int width = 8;
  int height = 8;
  bool grey = false;
  bool progressive = false;
  int quality = 95;
  // 0xRRGGBB (or a grey level) of pixel x of picture row y (0 = top).
  std::function<std::uint32_t(int x, int y)> colour = [](int, int) { return 0x808080u; };
};

Bytes MakeJpeg(const JpegSpec& spec);

}  // namespace dibload::test
