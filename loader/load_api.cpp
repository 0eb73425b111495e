// The load entry points: each names its reader and joins the one pipeline.
#include "loader/pipeline.h"
#include "readers/bmp_reader.h"
#include "readers/gif_reader.h"
#include "readers/input_source.h"
#include "report/show_error.h"
#include "readers/jpeg_reader.h"
#include "readers/png_reader.h"

namespace dibload {
namespace {

// The readers that take a file name or a buffer and report like the BMP one.
using ReaderFunction = short (*)(const char* fileName, const void* buffer, DWORD bufferLength, short showErrors,
                                 short* sourceBits, void** dibOut, short targetBits, short* continueFlag,
                                 ProgressCallback progress);

struct FileOrMemory {
  ReaderFunction reader;
  const char* fileName;
  const void* buffer;
  DWORD bufferLength;
};

ReadOutcome Read(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const FileOrMemory*>(context);
  ReadOutcome outcome;
  outcome.code = in.reader(in.fileName, in.buffer, in.bufferLength, r.showErrors, &outcome.sourceBits, &outcome.image,
                           r.targetBits, continueFlag, r.progress);
  return outcome;
}

// The loads whose reader takes a file name or a buffer: `step` runs it
// (`reader` for those that report like the BMP one; the GIF road needs none).
short LoadFile(ReadStep step, ReaderFunction reader, const char* fileName, const LoadRequest& request) {
  const FileOrMemory input{reader, fileName, nullptr, 0};
  return RunLoad(request, step, &input);
}

short LoadMemory(ReadStep step, ReaderFunction reader, const void* buffer, DWORD bufferLength,
                 const LoadRequest& request) {
  const void* bytes = MemoryInput(buffer, &bufferLength);
  const FileOrMemory input{reader, nullptr, bytes, bufferLength};
  return RunLoad(request, step, &input);
}

struct JpegInput {
  const char* fileName;
  const void* buffer;
  DWORD bufferLength;
  short scale;
};

ReadOutcome ReadJpeg(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const JpegInput*>(context);
  ReadOutcome outcome;
  outcome.partialImagesKept = true;
  short isColor = 1;
  outcome.code = readers::ReadJpegImage(in.fileName, in.buffer, in.bufferLength, &isColor, in.scale, r.showErrors,
                                        r.targetBits, &outcome.image, continueFlag, r.progress);
  outcome.sourceBits = isColor == 1 ? 24 : 8;
  return outcome;
}

// The GIF road: the input opened here and read by a TGif made for the load;
// both released before the block goes down the pipeline. The decoder's
// failure code is shown here, once (0 or positive: -92).
ReadOutcome ReadGif(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const FileOrMemory*>(context);
  ReadOutcome outcome;
  readers::InputSource input(in.fileName, in.buffer, in.bufferLength, &outcome.code);
  if (outcome.code != DIBLOAD_OK) {
    ShowLoadError(outcome.code, r.showErrors);
    return outcome;
  }
  TGif* gif = new (std::nothrow) TGif(input.FileStream(), input.MemoryAccess(), r.targetBits, r.progress, r.showErrors);
  if (gif == nullptr) {
    outcome.code = DIBLOAD_E_NO_WORK_MEMORY;
    ShowLoadError(outcome.code, r.showErrors);
    return outcome;
  }
  HGLOBAL block = gif->Decode();
  outcome.sourceBits = gif->BitCount();
  *continueFlag = gif->ContinueFlag();
  if (block == nullptr) {
    outcome.code = readers::GifLoadCode(gif->ErrorCode());
    ShowLoadError(outcome.code, r.showErrors);
  } else {
    outcome.image = GlobalLock(block);
    if (outcome.image == nullptr) {
      GlobalFree(block);
      outcome.code = DIBLOAD_E_NO_IMAGE_MEMORY;
      ShowLoadError(outcome.code, r.showErrors);
    }
  }
  delete gif;
  return outcome;
}

}  // namespace
}  // namespace dibload

extern "C" {

using dibload::LoadRequest;

short DIBLOAD_STDCALL LoadBmpFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  return dibload::LoadFile(dibload::Read, dibload::readers::ReadBmpImage, fileName,
                           {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadBmpMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  return dibload::LoadMemory(dibload::Read, dibload::readers::ReadBmpImage, buffer, bufferLength,
                             {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadPngFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  return dibload::LoadFile(dibload::Read, dibload::readers::ReadPngImage, fileName,
                           {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadPngMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  return dibload::LoadMemory(dibload::Read, dibload::readers::ReadPngImage, buffer, bufferLength,
                             {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadGifFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  return dibload::LoadFile(dibload::ReadGif, nullptr, fileName,
                           {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadGifMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  return dibload::LoadMemory(dibload::ReadGif, nullptr, buffer, bufferLength,
                             {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadJpegFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                   HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  const dibload::JpegInput input{fileName, nullptr, 0, 1};
  return dibload::RunLoad({targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors},
                          dibload::ReadJpeg, &input);
}

short DIBLOAD_STDCALL LoadJpegMemory(const void* buffer, DWORD bufferLength, short targetBits, short scale,
                                     short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                     ProgressCallback progress, short showErrors) {
  const void* bytes = dibload::MemoryInput(buffer, &bufferLength);
  const dibload::JpegInput input{nullptr, bytes, bufferLength, scale};
  return dibload::RunLoad({targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors},
                          dibload::ReadJpeg, &input);
}

}  // extern "C"
