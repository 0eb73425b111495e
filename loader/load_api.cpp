// The load entry points and the pipeline that they share.
#include "dib/convert.h"
#include "loader/bitmap_output.h"
#include "loader/show_error.h"
#include "readers/bmp_reader.h"

namespace dibload {
namespace {

// Unlocks and frees a block held by address.
void FreeHeldBlock(void* header) {
  HGLOBAL handle = GlobalHandle(header);
  GlobalUnlock(handle);
  GlobalFree(handle);
}

// The road of a BMP load: caller's palette, reader, depth conversion, last
// progress call, bitmap and palette, block freed.
short LoadBmp(const char* fileName, const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
              HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  PALETTEENTRY paletteEntries[kMaxPaletteEntries];
  const short paletteCount = ReadCallerPalette(*paletteInOut, paletteEntries);
  short continueFlag = 1;
  short sourceBits = 0;
  void* image = nullptr;
  const short result = readers::ReadBmpImage(fileName, buffer, bufferLength, showErrors, &sourceBits, &image,
                                             targetBits, &continueFlag, progress);
  if (result != DIBLOAD_OK) return result;

  dib::ConvertDepth(&image, sourceBits, targetBits, quantizeOption, paletteCount, paletteEntries, showErrors,
                    progress);
  if (image == nullptr) {  // a conversion step that could not make its block left none
    ShowLoadError(DIBLOAD_E_NO_IMAGE_MEMORY, showErrors);
    return DIBLOAD_E_NO_IMAGE_MEMORY;
  }
  if (continueFlag == 1 && progress != nullptr) progress(100);
  const short made = MakeBitmapAndPalette(image, bitmapOut, paletteInOut);
  FreeHeldBlock(image);
  return made;
}

}  // namespace
}  // namespace dibload

extern "C" {

short DIBLOAD_STDCALL LoadBmpFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  return dibload::LoadBmp(fileName, nullptr, 0, targetBits, quantizeOption, bitmapOut, paletteInOut, progress,
                          showErrors);
}

short DIBLOAD_STDCALL LoadBmpMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  // A null buffer is an empty one: it holds no BMP.
  static const unsigned char kNoBytes[1] = {0};
  if (buffer == nullptr) {
    buffer = kNoBytes;
    bufferLength = 0;
  }
  return dibload::LoadBmp(nullptr, buffer, bufferLength, targetBits, quantizeOption, bitmapOut, paletteInOut,
                          progress, showErrors);
}

}  // extern "C"

