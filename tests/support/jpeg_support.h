// JPEGs made to order with libjpeg's compressor, libjpeg's own decode of a
// JPEG as the oracle, and where a JPEG's scans lie, for the reader's tests.
#pragma once

#include <functional>

#include "tests/support/test_support.h"

namespace dibload::test {

struct JpegSpec {
  int width = 8;
  int height = 8;
  bool grey = false;
  bool cmyk = false;  // four components: colour gives 0xCCMMYYKK
  bool progressive = false;
  bool scanPerComponent = false;  // sequential, but each component in a scan of its own
  bool adobeMarker = true;        // CMYK only: Adobe's marker is written
  int restartRows = 0;            // a restart interval of this many MCU rows
  int hSampling = 0, vSampling = 0;  // the first component's sampling factors (0: the library's)
  int quality = 95;
  // 0xRRGGBB (or a grey level) of pixel x of picture row y (0 = top).
  std::function<std::uint32_t(int x, int y)> colour = [](int, int) { return 0x808080u; };
};

Bytes MakeJpeg(const JpegSpec& spec);

// libjpeg's own decode with its defaults and its memory source (which meets
// the end of the data with an end marker, as the library's tools do): the
// samples of every row, top row first, `components` a pixel (1 grey, 3 RGB,
// 4 CMYK as stored). Empty samples when the library fails.
struct LibjpegDecode {
  int width = 0;
  int height = 0;
  int components = 0;
  Bytes samples;
};
LibjpegDecode DecodeWithLibjpeg(const Bytes& file);
// An RGB decode as 0xRRGGBB values (a failed decode: an empty image).
Rgb AsRgb(const LibjpegDecode& decode);

// Pixels of the full picture per byte of the data after the header (what
// the bound rule weighs), by libjpeg's reading of the header; 0 when the
// header cannot be read.
double PixelsPerByteAfterHeader(const Bytes& file);

// Where each scan of a JPEG lies: from the end of what came before (the
// marker segments ahead of its SOS, the first scan's start at the header),
// the first byte of its entropy-coded data and the byte after it.
struct JpegScan {
  std::size_t markers = 0;
  std::size_t data = 0;
  std::size_t end = 0;
};
std::vector<JpegScan> ScansOf(const Bytes& file);

}  // namespace dibload::test
