// Writes, for every valid file of the corpus, the picture that the library
// makes of it (loaded from memory at 24 bits, and reduced to 16 colours with
// diffusion, read back with GetDIBits) as one line: file, then for each of
// the two loads width, height, an FNV-1a hash of the RGB pixels (top row
// first) and its progress calls. The Windows DLL's test under wine compares
// its own with these.
//
//   corpus_pixels CORPUS_DIR OUTPUT_TSV
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

using MemoryLoad = short(DIBLOAD_STDCALL*)(const void*, DWORD, short, short, HBITMAP*, HPALETTE*, ProgressCallback,
                                           short);

std::vector<int>& Calls() {
  static std::vector<int> calls;
  return calls;
}
short DIBLOAD_CDECL Record(int percent) {
  Calls().push_back(percent);
  return 1;
}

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
    std::ostringstream entry;
    entry << fields[0];
    bool loaded = true;
    for (auto [bits, option] : {std::pair<short, short>{24, 0}, std::pair<short, short>{4, 1}}) {
      HBITMAP bitmap = nullptr;
      HPALETTE palette = nullptr;
      Calls().clear();
      if (load(bytes.data(), static_cast<DWORD>(bytes.size()), bits, option, &bitmap, &palette, Record, 0) !=
          DIBLOAD_OK) {
        loaded = false;
        break;
      }
      const auto image = dibload::test::ReadBack24(bitmap);
      std::uint32_t hash = 2166136261u;
      for (std::uint32_t p : image.pixels) {
        for (int shift : {16, 8, 0}) hash = (hash ^ ((p >> shift) & 0xFF)) * 16777619u;
      }
      entry << '\t' << image.width << '\t' << image.height << '\t' << hash << '\t';
      for (std::size_t i = 0; i < Calls().size(); ++i) entry << (i ? "," : "") << Calls()[i];
      DeleteObject(bitmap);
      DeleteObject(palette);
    }
    if (!loaded) continue;
    out << entry.str() << '\n';
    ++written;
  }
  std::cout << written << " pictures written to " << argv[2] << "\n";
  return written > 200 ? 0 : 1;
}
