// Writes what the stand-in makes of each sample DIB: CreateDIBitmap, then
// GetDIBits back at 24 and 32 bits, hashed, one line a sample. The Windows
// DLL's test under wine does the same with the system's GDI and compares.
//
//   stand_in_dibs OUTPUT_TSV
#include <dibload/platform.h>

#include <fstream>

#include "tests/support/dib_samples.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream out(argv[1]);
  HDC dc = GetDC(nullptr);
  for (const auto& s : dibload::samples::Samples()) out << dibload::samples::Decoded(dc, s) << '\n';
  ReleaseDC(nullptr, dc);
  return 0;
}
