// Loads each image named on the command line through the import library
// (lib\dibload.lib for MSVC, lib\libdibload.dll.a for mingw-w64), from its
// bytes in memory, and reduces it to 16 colours with the toolkit, printing
// what came back.
//
//   cl /EHsc import_link.cpp /I..\include ..\lib\dibload.lib gdi32.lib
//   g++ import_link.cpp -I../include -L../lib -ldibload -lgdi32 -o import_link.exe
//   import_link.exe photo.jpg logo.png anim.gif scan.bmp
#include <windows.h>

#include <dibload/dibload.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

short LoadFromMemory(const std::vector<unsigned char>& bytes, short targetBits, HBITMAP* bitmap, HPALETTE* palette) {
  const DWORD length = static_cast<DWORD>(bytes.size());
  if (bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P')
    return LoadPngMemory(bytes.data(), length, targetBits, 1, bitmap, palette, nullptr, 0);
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8)
    return LoadJpegMemory(bytes.data(), length, targetBits, 1, 1, bitmap, palette, nullptr, 0);
  if (bytes.size() >= 3 && bytes[0] == 'G' && bytes[1] == 'I' && bytes[2] == 'F')
    return LoadGifMemory(bytes.data(), length, targetBits, 1, bitmap, palette, nullptr, 0);
  return LoadBmpMemory(bytes.data(), length, targetBits, 1, bitmap, palette, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HBITMAP bitmap = nullptr;
    HPALETTE palette = nullptr;
    const short result = LoadFromMemory(bytes, 4, &bitmap, &palette);
    BITMAP facts{};
    if (result != DIBLOAD_OK || GetObjectA(bitmap, sizeof facts, &facts) != sizeof facts) {
      std::printf("%s: failed, result %d\n", argv[i], result);
      ++failures;
      continue;
    }
    WORD entries = 0;  // a palette's GetObject: its number of entries
    if (palette != nullptr) GetObjectA(palette, sizeof entries, &entries);
    std::printf("%s: %ld x %ld at 16 colours, a palette of %u entries\n", argv[i], facts.bmWidth, facts.bmHeight,
                static_cast<unsigned>(entries));
    DeleteObject(bitmap);
    if (palette != nullptr) DeleteObject(palette);
  }
  return failures == 0 ? 0 : 1;
}
