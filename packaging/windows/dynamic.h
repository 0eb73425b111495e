/* dibload/dynamic.h: dibload.dll found at run time, with LoadLibrary and
 * GetProcAddress, for a host that links no import library (or wants to run
 * on when the DLL is missing). Header only, C or C++:
 *
 *   #include <dibload/dynamic.h>
 *
 *   DibloadCalls dibload;
 *   if (!DibloadOpen(&dibload, "dibload.dll")) ... the DLL or a call is missing
 *   HBITMAP bitmap = 0; HPALETTE palette = 0;
 *   short r = dibload.LoadPngFile("a.png", 24, 0, &bitmap, &palette, 0, 0);
 *   ...
 *   DibloadClose(&dibload);
 *
 * Each member has the type of the call of that name in dibload.h: the loads
 * are __stdcall on x86 (exported undecorated), the toolkit __cdecl; on x64
 * there is one convention. */
#ifndef DIBLOAD_DYNAMIC_H
#define DIBLOAD_DYNAMIC_H

#include <windows.h>

#include <dibload/dibload.h>

/* The calls a host most often needs: (result, convention, name, parameters). */
#define DIBLOAD_DYNAMIC_CALLS(X)                                                                                  \
  X(short, DIBLOAD_STDCALL, LoadBmpFile,                                                                           \
    (const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,      \
     ProgressCallback progress, short showErrors))                                                                 \
  X(short, DIBLOAD_STDCALL, LoadBmpMemory,                                                                         \
    (const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption, HBITMAP* bitmapOut,           \
     HPALETTE* paletteInOut, ProgressCallback progress, short showErrors))                                         \
  X(short, DIBLOAD_STDCALL, LoadPngFile,                                                                           \
    (const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,      \
     ProgressCallback progress, short showErrors))                                                                 \
  X(short, DIBLOAD_STDCALL, LoadPngMemory,                                                                         \
    (const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption, HBITMAP* bitmapOut,           \
     HPALETTE* paletteInOut, ProgressCallback progress, short showErrors))                                         \
  X(short, DIBLOAD_STDCALL, LoadJpegFile,                                                                          \
    (const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,      \
     ProgressCallback progress, short showErrors))                                                                 \
  X(short, DIBLOAD_STDCALL, LoadJpegMemory,                                                                        \
    (const void* buffer, DWORD bufferLength, short targetBits, short scale, short quantizeOption,                  \
     HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress, short showErrors))                     \
  X(short, DIBLOAD_STDCALL, LoadGifFile,                                                                           \
    (const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,      \
     ProgressCallback progress, short showErrors))                                                                 \
  X(short, DIBLOAD_STDCALL, LoadGifMemory,                                                                         \
    (const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption, HBITMAP* bitmapOut,           \
     HPALETTE* paletteInOut, ProgressCallback progress, short showErrors))                                         \
  X(short, DIBLOAD_CDECL, ConvertDib,                                                                              \
    (HGLOBAL source, HGLOBAL* resultBlock, short sourceBits, short targetBits, short quantizeOption,                \
     short showErrors, ProgressCallback progress))                                                                 \
  X(HGLOBAL, DIBLOAD_CDECL, CopyDibRect, (HGLOBAL source, DWORD x, DWORD y, DWORD width, DWORD height))           \
  X(DWORD, DIBLOAD_CDECL, DibColorCount, (const void* header))                                                     \
  X(void*, DIBLOAD_CDECL, DibPixels, (const void* header))                                                         \
  X(HGLOBAL, DIBLOAD_CDECL, DuplicateBlock, (HGLOBAL block))                                                       \
  X(short, DIBLOAD_STDCALL, LoadImageFile,                                                                         \
    (const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,      \
     ProgressCallback progress, short showErrors))                                                                 \
  X(short, DIBLOAD_STDCALL, LoadImageMemory,                                                                       \
    (const void* buffer, DWORD bufferLength, short targetBits, short scale, short quantizeOption,                  \
     HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress, short showErrors))                     \
  X(short, DIBLOAD_STDCALL, LoadImageDibFile,                                                                      \
    (const char* fileName, short targetBits, short quantizeOption, HPALETTE palette, HGLOBAL* dibOut,              \
     ProgressCallback progress, short showErrors))                                                                 \
  X(short, DIBLOAD_STDCALL, LoadImageDibMemory,                                                                    \
    (const void* buffer, DWORD bufferLength, short targetBits, short scale, short quantizeOption, HPALETTE palette, \
     HGLOBAL* dibOut, ProgressCallback progress, short showErrors))                                                \
  X(short, DIBLOAD_STDCALL, ReadImageFactsFile, (const char* fileName, DibloadImageFacts* facts))                  \
  X(short, DIBLOAD_STDCALL, ReadImageFactsMemory, (const void* buffer, DWORD bufferLength, DibloadImageFacts* facts)) \
  X(DWORD, DIBLOAD_STDCALL, GetResultText, (short code, char* buffer, DWORD bufferSize))                           \
  X(DWORD, DIBLOAD_STDCALL, DibloadVersion, (void))

typedef struct DibloadCalls {
  HMODULE module;
#define DIBLOAD_DYNAMIC_MEMBER(result, convention, name, parameters) result(convention* name) parameters;
  DIBLOAD_DYNAMIC_CALLS(DIBLOAD_DYNAMIC_MEMBER)
#undef DIBLOAD_DYNAMIC_MEMBER
} DibloadCalls;

/* Loads the DLL (a path, or a name that the system searches for) and finds
 * every call. 1 when all are there; otherwise 0, the DLL released and
 * *calls all null. */
static inline int DibloadOpen(DibloadCalls* calls, const char* dllPath) {
  int found = 1;
  ZeroMemory(calls, sizeof *calls);
  calls->module = LoadLibraryA(dllPath);
  if (calls->module == NULL) return 0;
#define DIBLOAD_DYNAMIC_FIND(result, convention, name, parameters)                         \
  calls->name = (result(convention*) parameters)(void*)GetProcAddress(calls->module, #name); \
  if (calls->name == NULL) found = 0;
  DIBLOAD_DYNAMIC_CALLS(DIBLOAD_DYNAMIC_FIND)
#undef DIBLOAD_DYNAMIC_FIND
  if (!found) {
    FreeLibrary(calls->module);
    ZeroMemory(calls, sizeof *calls);
  }
  return found;
}

/* Releases the DLL. Bitmaps, palettes and blocks that it made stay valid:
 * they are the system's objects, the caller's to delete or free. */
static inline void DibloadClose(DibloadCalls* calls) {
  if (calls->module != NULL) FreeLibrary(calls->module);
  ZeroMemory(calls, sizeof *calls);
}

#endif /* DIBLOAD_DYNAMIC_H */
