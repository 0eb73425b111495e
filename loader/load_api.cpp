// The load entry points: each names its reader and joins the one pipeline.
#include "loader/pipeline.h"
#include "readers/bmp_reader.h"

namespace dibload {
namespace {

struct BmpInput {
  const char* fileName;
  const void* buffer;
  DWORD bufferLength;
};

ReadOutcome ReadBmp(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const BmpInput*>(context);
  ReadOutcome outcome;
  outcome.code = readers::ReadBmpImage(in.fileName, in.buffer, in.bufferLength, r.showErrors, &outcome.sourceBits,
                                       &outcome.image, r.targetBits, continueFlag, r.progress);
  return outcome;
}

}  // namespace
}  // namespace dibload

extern "C" {

using dibload::LoadRequest;

short DIBLOAD_STDCALL LoadBmpFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  const dibload::BmpInput input{fileName, nullptr, 0};
  return dibload::RunLoad({targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors},
                          dibload::ReadBmp, &input);
}

short DIBLOAD_STDCALL LoadBmpMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  const void* bytes = dibload::MemoryInput(buffer, &bufferLength);
  const dibload::BmpInput input{nullptr, bytes, bufferLength};
  return dibload::RunLoad({targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors},
                          dibload::ReadBmp, &input);
}

}  // extern "C"
