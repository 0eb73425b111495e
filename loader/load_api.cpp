// The load entry points: each names its reader and joins the one pipeline.
#include "dib/dib_block.h"
#include "dib/orientation.h"
#include "loader/format_roads.h"
#include "loader/pipeline.h"
#include "readers/bmp_reader.h"
#include "readers/gif_reader.h"
#include "readers/image_facts.h"
#include "readers/input_source.h"
#include "report/show_error.h"
#include "readers/jpeg_reader.h"
#include "readers/png_reader.h"

namespace dibload {
namespace {

using readers::ImageFormat;

// The readers that take a file name or a buffer and report like the BMP one.
using ReaderFunction = short (*)(const char* fileName, const void* buffer, DWORD bufferLength, short showErrors,
                                 short* sourceBits, void** dibOut, short targetBits, short* continueFlag,
                                 ProgressCallback progress);

// The context behind both Read and ReadGif. LoadFormat keeps it on its stack while RunLoad runs.
// For a GIF `reader` stays null, as ReadGif does not call it.
struct FileOrMemory {
  ReaderFunction reader;
  const char* fileName;
  const void* buffer;
  DWORD bufferLength;
};

// Fits a reader with separate out parameters to the pipeline's ReadStep. The reader writes
// straight into the outcome, whose partialImagesKept stays false, so RunLoad frees a block that
// comes with a failure code.
ReadOutcome Read(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const FileOrMemory*>(context);
  ReadOutcome outcome;
  outcome.code = in.reader(in.fileName, in.buffer, in.bufferLength, r.showErrors, &outcome.sourceBits, &outcome.image,
                           r.targetBits, continueFlag, r.progress);
  return outcome;
}

// The JPEG road's own context, because its reader takes a scale and has a different signature from
// ReaderFunction.
struct JpegInput {
  const char* fileName;
  const void* buffer;
  DWORD bufferLength;
  short scale;
};

ReadOutcome ReadJpeg(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const JpegInput*>(context);
  ReadOutcome outcome;
  // Without this RunLoad would free the block of a JPEG that broke off part way and return the
  // failure code.
  outcome.partialImagesKept = true;
  short isColor = 1;
  outcome.code = readers::ReadJpegImage(in.fileName, in.buffer, in.bufferLength, &isColor, in.scale, r.showErrors,
                                        r.targetBits, &outcome.image, continueFlag, r.progress);
  // Exactly 1 means colour and gives 24 bits; another value gives 8. RunLoad converts from this
  // depth unless the block first had to be put in plain form, when it takes the depth from the
  // header.
  outcome.sourceBits = isColor == 1 ? 24 : 8;
  return outcome;
}

// The GIF road: the input opened here and read by a TGif made for the load;
// both released before the block goes down the pipeline. The decoder's
// failure code is shown here, once (0 or positive: -92).
ReadOutcome ReadGif(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const FileOrMemory*>(context);
  ReadOutcome outcome;
  // The constructor puts its failure straight into the outcome's code.
  readers::InputSource input(in.fileName, in.buffer, in.bufferLength, &outcome.code);
  if (outcome.code != DIBLOAD_OK) {
    // Shown here because RunLoad returns the code of a failure without a block as it is, with no
    // message.
    ShowLoadError(outcome.code, r.showErrors);
    return outcome;
  }
  // The nothrow form covers the memory of the TGif object itself; a bad_alloc from inside its
  // constructor would still travel up to RunLoad, which turns it into DIBLOAD_E_NO_WORK_MEMORY.
  TGif* gif = new (std::nothrow) TGif(input.FileStream(), input.MemoryAccess(), r.targetBits, r.progress, r.showErrors);
  if (gif == nullptr) {
    outcome.code = DIBLOAD_E_NO_WORK_MEMORY;
    ShowLoadError(outcome.code, r.showErrors);
    return outcome;
  }
  HGLOBAL block = gif->Decode();
  // The depth and the continue flag are taken after Decode has run and before the object is
  // deleted. They are copied for a failed decode too.
  outcome.sourceBits = gif->BitCount();
  *continueFlag = gif->ContinueFlag();
  if (block == nullptr) {
    outcome.code = readers::GifLoadCode(gif->ErrorCode());
    ShowLoadError(outcome.code, r.showErrors);
  } else {
    // The pipeline works on the locked address and finds the handle again with GlobalHandle, so
    // the block is passed on still locked.
    outcome.image = GlobalLock(block);
    if (outcome.image == nullptr) {
      // With no address to hand over, nothing later could free the block, so it is freed by its
      // handle here. The null image makes RunLoad return the code.
      GlobalFree(block);
      outcome.code = DIBLOAD_E_NO_IMAGE_MEMORY;
      ShowLoadError(outcome.code, r.showErrors);
    }
  }
  // The decoder goes before `input`, which it was given to read from and which is destroyed at the
  // return.
  delete gif;
  return outcome;
}

// Bytes of no format that can be loaded: nothing to read.
ReadOutcome ReadUnknown(const void*, const LoadRequest& r, short*) {
  ReadOutcome outcome;
  outcome.code = ShowAndReturn(DIBLOAD_E_UNKNOWN_FORMAT, r.showErrors);
  return outcome;
}

// The code with which a format refuses a picture too large for it.
short TooLargeCode(ImageFormat format) {
  // A BMP takes the default. kUnknown does not reach this, since LoadFormat runs it without the
  // extras.
  switch (format) {
    case ImageFormat::kPng: return DIBLOAD_E_PNG_TOO_LARGE;
    case ImageFormat::kJpeg: return DIBLOAD_E_JPEG_TOO_LARGE;
    case ImageFormat::kGif: return DIBLOAD_E_GIF_TOO_LARGE;
    default: return DIBLOAD_E_NO_IMAGE_MEMORY;
  }
}

// The format's reading step with the options' additions around it. The
// facts are read from the headers first; when they cannot be, the reader
// meets the same headers and gives its own code.
struct WithExtras {
  // The plain road's step and context, run from inside ReadWithExtras. `input` repeats what the
  // context holds because the context is untyped here, while ReadFacts needs the separate fields.
  ReadStep step;
  const void* context;
  ImageFormat format;
  LoadInput input;
  LoadExtras extras;
};

ReadOutcome ReadWithExtras(const void* context, const LoadRequest& r, short* continueFlag) {
  const auto& in = *static_cast<const WithExtras*>(context);
  DibloadImageFacts facts{};
  facts.size = sizeof facts;
  const bool known = readers::ReadFacts(in.input.fileName, in.input.buffer, in.input.bufferLength, in.input.scale,
                                        &facts) == DIBLOAD_OK;
  // The product is taken in 64 bits: 70000 x 70000 is 4900000000, which in 32 bits would wrap to
  // 605032704 and could pass the bound. A picture of exactly maxPixels is accepted.
  if (known && in.extras.maxPixels != 0 && std::uint64_t{facts.width} * facts.height > in.extras.maxPixels) {
    ReadOutcome refused;
    refused.code = ShowAndReturn(TooLargeCode(in.format), r.showErrors);
    return refused;
  }
  ReadOutcome outcome = in.step(in.context, r, continueFlag);
  // The orientation counts only when the facts were read. The reader's code is not tested, so a
  // partial JPEG that has a block is turned as well.
  const bool turn = in.extras.applyOrientation && in.format == ImageFormat::kJpeg && known &&
                    dib::TurnsPicture(facts.orientation) && outcome.image != nullptr;
  // When the turn fails the block is still held here and must be freed. The pointer is then
  // cleared, because RunLoad would otherwise take the freed block for a partial JPEG and go on
  // with it.
  if (turn && !dib::ReplaceImage(&outcome.image, dib::OrientationStep(facts.orientation))) {
    dib::FreeHeldBlock(outcome.image);
    outcome.image = nullptr;
    outcome.code = ShowAndReturn(DIBLOAD_E_NO_IMAGE_MEMORY, r.showErrors);
  }
  return outcome;
}

}  // namespace

// Picks the step and its context by format and runs them. The contexts are locals whose addresses
// go into RunLoad, which is done with them when it returns.
short LoadFormat(ImageFormat format, const LoadInput& input, const LoadRequest& request, const LoadExtras& extras) {
  FileOrMemory fileOrMemory{nullptr, input.fileName, input.buffer, input.bufferLength};
  const JpegInput jpeg{input.fileName, input.buffer, input.bufferLength, input.scale};
  // Stays in place for kUnknown. ReadUnknown ignores its context, so null will do.
  ReadStep step = ReadUnknown;
  const void* context = nullptr;
  switch (format) {
    case ImageFormat::kBmp:
      fileOrMemory.reader = readers::ReadBmpImage;
      step = Read;
      context = &fileOrMemory;
      break;
    case ImageFormat::kPng:
      fileOrMemory.reader = readers::ReadPngImage;
      step = Read;
      context = &fileOrMemory;
      break;
    case ImageFormat::kGif:
      step = ReadGif;
      context = &fileOrMemory;
      break;
    case ImageFormat::kJpeg:
      step = ReadJpeg;
      context = &jpeg;
      break;
    case ImageFormat::kUnknown:
      break;
  }
  // Without extras the step runs directly and the headers are not read a first time for the facts.
  // An unknown format also goes this way, so its own code is the one returned.
  if (format == ImageFormat::kUnknown || (extras.maxPixels == 0 && !extras.applyOrientation)) {
    return RunLoad(request, step, context);
  }
  const WithExtras withExtras{step, context, format, input, extras};
  return RunLoad(request, ReadWithExtras, &withExtras);
}

}  // namespace dibload

namespace {

// The null buffer is what marks the input as a named file. The extras are left at their defaults,
// so the step runs unwrapped.
short FileLoad(dibload::readers::ImageFormat format, const char* fileName, const dibload::LoadRequest& request) {
  return dibload::LoadFormat(format, {fileName, nullptr, 0, 1}, request);
}

short MemoryLoad(dibload::readers::ImageFormat format, const void* buffer, DWORD bufferLength, short scale,
                 const dibload::LoadRequest& request) {
  // Must come before LoadInput is filled: a null buffer there would mean a file load with a null
  // name. MemoryInput also sets bufferLength to 0 in that case.
  const void* bytes = dibload::MemoryInput(buffer, &bufferLength);
  return dibload::LoadFormat(format, {nullptr, bytes, bufferLength, scale}, request);
}

using Format = dibload::readers::ImageFormat;

}  // namespace

extern "C" {

short DIBLOAD_STDCALL LoadBmpFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  // The braces fill LoadRequest by field order, so a change of order there must be followed in
  // each entry point; two swapped shorts would still compile. dibOut and maxColors keep their
  // defaults, so the load ends in a bitmap.
  return FileLoad(Format::kBmp, fileName, {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadBmpMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  // The 1 fills the scale, which the BMP reader is not given.
  return MemoryLoad(Format::kBmp, buffer, bufferLength, 1,
                    {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadPngFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  return FileLoad(Format::kPng, fileName, {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadPngMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  return MemoryLoad(Format::kPng, buffer, bufferLength, 1,
                    {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadGifFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                  HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  return FileLoad(Format::kGif, fileName, {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadGifMemory(const void* buffer, DWORD bufferLength, short targetBits, short quantizeOption,
                                    HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                    short showErrors) {
  return MemoryLoad(Format::kGif, buffer, bufferLength, 1,
                    {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadJpegFile(const char* fileName, short targetBits, short quantizeOption, HBITMAP* bitmapOut,
                                   HPALETTE* paletteInOut, ProgressCallback progress, short showErrors) {
  // This call has no scale parameter; FileLoad fixes it at 1.
  return FileLoad(Format::kJpeg, fileName, {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

short DIBLOAD_STDCALL LoadJpegMemory(const void* buffer, DWORD bufferLength, short targetBits, short scale,
                                     short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                     ProgressCallback progress, short showErrors) {
  // `scale` stands between targetBits and quantizeOption in the signature but goes into the input,
  // not the request. All three are shorts, so the compiler would not notice a mix-up.
  return MemoryLoad(Format::kJpeg, buffer, bufferLength, scale,
                    {targetBits, quantizeOption, bitmapOut, paletteInOut, progress, showErrors});
}

}  // extern "C"
