// Writes, for every valid file of the corpus, the picture that the library
// makes of it (loaded from memory at 24 bits, read back with GetDIBits) as one
// line: file, width, height, and an FNV-1a hash of the RGB pixels, top row
// first. The Windows DLL's test under wine compares its own with these.
//
//   corpus_pixels CORPUS_DIR OUTPUT_TSV
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

using MemoryLoad = short(DIBLOAD_STDCALL*)(const void*, DWORD, short, short, HBITMAP*, HPALETTE*, ProgressCallback,
                                           short);

short DIBLOAD_STDCALL LoadJpegWhole(const void* b, DWORD n, short bits, short option, HBITMAP* bitmap,
                                    HPALETTE* palette, ProgressCallback progress, short show) {
  return LoadJpegMemory(b, n, bits, 1, option, bitmap, palette, progress, show);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path corpus = argv[1];
  std::ifstream manifest(corpus / "MANIFEST.tsv");
  std::ofstream out(argv[2]);
  std::string line;
  std::getline(manifest, line);
  int written = 0;
  while (std::getline(manifest, line)) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    if (fields.size() < 5 || fields[4] != "yes") continue;
    const std::string& family = fields[1];
    const MemoryLoad load = family == "bmp"    ? MemoryLoad{LoadBmpMemory}
                            : family == "png"  ? MemoryLoad{LoadPngMemory}
                            : family == "jpeg" ? MemoryLoad{LoadJpegWhole}
                            : family == "gif"  ? MemoryLoad{LoadGifMemory}
                                               : nullptr;
    if (load == nullptr) continue;
    const auto bytes = dibload::test::ReadFileBytes(corpus / fields[0]);
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    if (load(bytes.data(), static_cast<DWORD>(bytes.size()), 24, 0, &bitmap, &palette, nullptr, 0) != DIBLOAD_OK) {
      continue;
    }
    const auto image = dibload::test::ReadBack24(bitmap);
    std::uint32_t hash = 2166136261u;
    for (std::uint32_t p : image.pixels) {
      for (int shift : {16, 8, 0}) hash = (hash ^ ((p >> shift) & 0xFF)) * 16777619u;
    }
    out << fields[0] << '\t' << image.width << '\t' << image.height << '\t' << hash << '\n';
    DeleteObject(bitmap);
    DeleteObject(palette);
    ++written;
  }
  std::cout << written << " pictures written to " << argv[2] << "\n";
  return written > 200 ? 0 : 1;
}
