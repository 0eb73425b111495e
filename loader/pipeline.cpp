#include "loader/pipeline.h"

#include <new>

#include "dib/convert.h"
#include "dib/dib_block.h"
#include "dib/plain_form.h"
#include "loader/bitmap_output.h"
#include "readers/progress_scale.h"
#include "report/show_error.h"

namespace dibload {
namespace {

short FailAndFree(short code, void* image, short showErrors) {
  if (image != nullptr) dib::FreeHeldBlock(image);
  return ShowAndReturn(code, showErrors);
}

}  // namespace

short RunLoad(const LoadRequest& request, ReadStep read, const void* context) {
  const bool toBlock = request.dibOut != nullptr;
  if ((!toBlock && request.bitmapOut == nullptr) || request.paletteInOut == nullptr) {
    return FailAndFree(DIBLOAD_E_NO_OUTPUT, nullptr, request.showErrors);
  }
  PALETTEENTRY paletteEntries[kMaxPaletteEntries];
  const short paletteCount = ReadCallerPalette(*request.paletteInOut, paletteEntries);
  short continueFlag = 1;
  ReadOutcome outcome;
  try {
    outcome = read(context, request, &continueFlag);
  } catch (const std::bad_alloc&) {
    // The reader's objects release themselves as the exception passes.
    return FailAndFree(DIBLOAD_E_NO_WORK_MEMORY, nullptr, request.showErrors);
  }
  if (outcome.image == nullptr) return outcome.code;
  if (outcome.code != DIBLOAD_OK && !outcome.partialImagesKept) {  // no such reader: never a leak all the same
    dib::FreeHeldBlock(outcome.image);
    return outcome.code;
  }
  void* image = outcome.image;
  const bool complete = outcome.code == DIBLOAD_OK && continueFlag == 1;

  // 16- and 32-bit pixels and run lengths become plain rows once, here, so
  // that the conversion table and the bitmap stage need no rule for them.
  short sourceBits = outcome.sourceBits;
  if (dib::NeedsPlainForm(image)) {
    if (!dib::ReplaceImage(&image, dib::ToPlainForm)) {
      return FailAndFree(DIBLOAD_E_NO_IMAGE_MEMORY, image, request.showErrors);
    }
    sourceBits = static_cast<short>(dib::ReadHeader(image).biBitCount);
  }

  // A reader that took the whole scale has already reported 100, and a
  // stopped load has been told to stop: the reduction then runs silently, so
  // that the percentages never go back down nor go on after a stop. The
  // reduction keeps its answers in the load's flag: a stop there is the stop
  // of the load (the image is still reduced whole).
  short converted = DIBLOAD_OK;
  if (!outcome.partialImagesKept || complete) {
    const bool quiet = continueFlag != 1 || readers::ReadingIsWholeScale(outcome.sourceBits, request.targetBits);
    converted = dib::ConvertDepth(&image, sourceBits, request.targetBits, request.quantizeOption, paletteCount,
                                  paletteEntries, request.showErrors, quiet ? nullptr : request.progress,
                                  &continueFlag, request.maxColors);
  }

  // Every stage before this one keeps the plain form; a block that is not in
  // it would make no bitmap, and that is said here rather than passed over.
  if (!dib::IsPlainDib(dib::ReadHeader(image), GlobalSize(GlobalHandle(image)))) {
    return FailAndFree(DIBLOAD_E_UNUSABLE_IMAGE, image, request.showErrors);
  }
  const bool lastCall =
      continueFlag == 1 && (!outcome.partialImagesKept || (complete && converted == DIBLOAD_OK));
  if (lastCall && request.progress != nullptr) request.progress(100);
  if (toBlock) {
    HGLOBAL block = GlobalHandle(image);
    GlobalUnlock(block);
    *request.dibOut = block;
    return DIBLOAD_OK;
  }
  MakeBitmapAndPalette(image, request.bitmapOut, request.paletteInOut);
  dib::FreeHeldBlock(image);
  return DIBLOAD_OK;
}

const void* MemoryInput(const void* buffer, DWORD* bufferLength) {
  static const unsigned char kNoBytes[1] = {0};
  if (buffer != nullptr) return buffer;
  *bufferLength = 0;
  return kNoBytes;
}

}  // namespace dibload
