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
  for (const auto& s : dibload::samples::Samples()) {
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(s.info.data());
    HBITMAP bitmap = CreateDIBitmap(dc, header, CBM_INIT, s.pixels.data(),
                                    reinterpret_cast<const BITMAPINFO*>(s.info.data()), DIB_RGB_COLORS);
    out << s.name;
    for (WORD bits : {WORD{24}, WORD{32}}) {
      const int width = 13, height = 7;
      std::vector<std::uint8_t> rows(std::size_t((width * bits + 31) / 32 * 4) * height);
      BITMAPINFO info{};
      info.bmiHeader = {40, width, height, 1, bits, BI_RGB, 0, 0, 0, 0, 0};
      const int lines = bitmap != nullptr ? GetDIBits(dc, bitmap, 0, height, rows.data(), &info, DIB_RGB_COLORS) : 0;
      // The fourth byte of a 32-bit pixel is not a colour: 0 on both sides.
      if (bits == 32) {
        for (std::size_t i = 3; i < rows.size(); i += 4) rows[i] = 0;
      }
      out << '\t' << lines << '\t' << dibload::samples::Hash(rows.data(), rows.size());
    }
    out << '\n';
    DeleteObject(bitmap);
  }
  ReleaseDC(nullptr, dc);
  return 0;
}
