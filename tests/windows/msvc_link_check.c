/* dibload.lib as MSVC's linker reads it: compiled by clang for the MSVC
 * target and linked by lld-link (link.exe's command line and import-library
 * handling), with no C runtime and no SDK, so nothing but the import
 * libraries resolves the calls. Under wine it loads image.png, image.jpg,
 * image.gif and image.bmp from the current folder and exits with the number
 * of failures (8 when dibload.dll is missing). */
typedef void* HANDLE;
typedef short(__cdecl* ProgressCallback)(int percent);
typedef short(__stdcall* FileLoad)(const char*, short, short, HANDLE*, HANDLE*, ProgressCallback, short);

__declspec(dllimport) short __stdcall LoadPngFile(const char*, short, short, HANDLE*, HANDLE*, ProgressCallback, short);
__declspec(dllimport) short __stdcall LoadJpegFile(const char*, short, short, HANDLE*, HANDLE*, ProgressCallback, short);
__declspec(dllimport) short __stdcall LoadGifFile(const char*, short, short, HANDLE*, HANDLE*, ProgressCallback, short);
__declspec(dllimport) short __stdcall LoadBmpFile(const char*, short, short, HANDLE*, HANDLE*, ProgressCallback, short);
__declspec(dllimport) unsigned long __cdecl DibColorCount(const void* header);
__declspec(dllimport) int __stdcall DeleteObject(HANDLE object);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void __cdecl start(void) {
  static const char* const names[4] = {"image.png", "image.jpg", "image.gif", "image.bmp"};
  const FileLoad loads[4] = {LoadPngFile, LoadJpegFile, LoadGifFile, LoadBmpFile};
  static const unsigned char header[40] = {40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8};
  unsigned failures = 0;
  int i;
  for (i = 0; i < 4; ++i) {
    HANDLE bitmap = 0, palette = 0;
    if (loads[i](names[i], 24, 0, &bitmap, &palette, 0, 0) != 1) {
      ++failures;
      continue;
    }
    DeleteObject(bitmap);
    if (palette != 0) DeleteObject(palette);
  }
  if (DibColorCount(header) != 256) ++failures; /* a cdecl call through the same library */
  ExitProcess(failures);
}
