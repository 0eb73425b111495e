// The calls that read headers only: an image's facts, and the GIF scans on a
// named file or the caller's memory.
#include <algorithm>
#include <cstring>

#include "loader/pipeline.h"
#include "readers/image_facts.h"
#include "readers/input_source.h"
#include "readers/picture_bound.h"

namespace {

// The facts into the caller's structure, no further than its size.
short FactsInto(const char* fileName, const void* buffer, DWORD bufferLength, DibloadImageFacts* facts) {
  if (facts == nullptr || facts->size < DIBLOAD_IMAGE_FACTS_SIZE_V1) return DIBLOAD_E_STRUCTURE_SIZE;
  DibloadImageFacts all{};
  all.size = facts->size;
  // The library's own bound, even when asked from within a load under a
  // host's bound (from its progress function).
  const dibload::readers::HostPixelBound libraryBound(0);
  const short code = dibload::readers::ReadFacts(fileName, buffer, bufferLength, 1, &all);
  // The fields that the caller's version knows; those beyond it are not written.
  std::memcpy(facts, &all, std::min<std::size_t>(facts->size, sizeof all));
  return code;
}

// The scans write every one of their outputs: a call without somewhere to
// write one of them is refused before anything is read.
bool EveryOutput(const char* descriptorText, const short* imageWidth, const short* imageHeight,
                 const short* bitsPerPixel, const short* hasColorTable, const short* backgroundIndex,
                 const short* colorCount, const char* interlaceText, const short* interlaced) {
  return descriptorText != nullptr && imageWidth != nullptr && imageHeight != nullptr && bitsPerPixel != nullptr &&
         hasColorTable != nullptr && backgroundIndex != nullptr && colorCount != nullptr &&
         interlaceText != nullptr && interlaced != nullptr;
}

}  // namespace

extern "C" {

short DIBLOAD_STDCALL ReadImageFactsFile(const char* fileName, DibloadImageFacts* facts) {
  return FactsInto(fileName, nullptr, 0, facts);
}

short DIBLOAD_STDCALL ReadImageFactsMemory(const void* buffer, DWORD bufferLength, DibloadImageFacts* facts) {
  const void* bytes = dibload::MemoryInput(buffer, &bufferLength);
  return FactsInto(nullptr, bytes, bufferLength, facts);
}

short DIBLOAD_STDCALL ScanGifNamedFile(const char* fileName, char* descriptorText, short* imageWidth,
                                       short* imageHeight, short* bitsPerPixel, short* hasColorTable,
                                       short* backgroundIndex, short* colorCount, char* interlaceText,
                                       short* interlaced) {
  if (!EveryOutput(descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable, backgroundIndex,
                   colorCount, interlaceText, interlaced)) {
    return DIBLOAD_E_NO_OUTPUT;
  }
  short code = DIBLOAD_OK;
  dibload::readers::InputSource input(fileName, nullptr, 0, &code);
  if (code != DIBLOAD_OK) return code;
  return ScanGifFile(input.FileStream(), descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable,
                     backgroundIndex, colorCount, interlaceText, interlaced);
}

short DIBLOAD_STDCALL ScanGifBuffer(const void* buffer, DWORD bufferLength, char* descriptorText, short* imageWidth,
                                    short* imageHeight, short* bitsPerPixel, short* hasColorTable,
                                    short* backgroundIndex, short* colorCount, char* interlaceText,
                                    short* interlaced) {
  if (!EveryOutput(descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable, backgroundIndex,
                   colorCount, interlaceText, interlaced)) {
    return DIBLOAD_E_NO_OUTPUT;
  }
  const void* bytes = dibload::MemoryInput(buffer, &bufferLength);
  short code = DIBLOAD_OK;
  dibload::readers::InputSource input(nullptr, bytes, bufferLength, &code);
  if (code != DIBLOAD_OK) return code;
  return ScanGifMemory(input.MemoryAccess(), descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable,
                       backgroundIndex, colorCount, interlaceText, interlaced);
}

}  // extern "C"
