// The calls that read headers only: an image's facts, and the GIF scans on a
// named file or the caller's memory.
#include <algorithm>
#include <cstring>

#include "loader/pipeline.h"
#include "readers/image_facts.h"
#include "readers/input_source.h"

namespace {

// The facts into the caller's structure, no further than its size.
short FactsInto(const char* fileName, const void* buffer, DWORD bufferLength, DibloadImageFacts* facts) {
  // Tested before anything is read: a null pointer or a structure shorter than the first version
  // gets the code, and nothing is written to it.
  if (facts == nullptr || facts->size < DIBLOAD_IMAGE_FACTS_SIZE_V1) return DIBLOAD_E_STRUCTURE_SIZE;
  // The facts are gathered in a full-size local, so ReadFacts can fill every field even when the
  // caller's structure is shorter. The caller's size goes in first because the copy back covers
  // that field too.
  DibloadImageFacts all{};
  all.size = facts->size;
  const short code = dibload::readers::ReadFacts(fileName, buffer, bufferLength, 1, &all);
  // The fields that the caller's version knows; those beyond it are not written.
  std::memcpy(facts, &all, std::min<std::size_t>(facts->size, sizeof all));
  // The code is returned after the copy, so a failed read also overwrites the caller's fields,
  // with zeros where ReadFacts set nothing.
  return code;
}

}  // namespace

extern "C" {

short DIBLOAD_STDCALL ReadImageFactsFile(const char* fileName, DibloadImageFacts* facts) {
  return FactsInto(fileName, nullptr, 0, facts);
}

short DIBLOAD_STDCALL ReadImageFactsMemory(const void* buffer, DWORD bufferLength, DibloadImageFacts* facts) {
  // A null buffer becomes a non-null one of length 0, so the call stays a memory read and does not
  // fall to the null file name.
  const void* bytes = dibload::MemoryInput(buffer, &bufferLength);
  return FactsInto(nullptr, bytes, bufferLength, facts);
}

short DIBLOAD_STDCALL ScanGifNamedFile(const char* fileName, char* descriptorText, short* imageWidth,
                                       short* imageHeight, short* bitsPerPixel, short* hasColorTable,
                                       short* backgroundIndex, short* colorCount, char* interlaceText,
                                       short* interlaced) {
  short code = DIBLOAD_OK;
  // The constructor reports through `code`, which is tested before the stream is asked for. As a
  // local, `input` lives until the scan has returned.
  dibload::readers::InputSource input(fileName, nullptr, 0, &code);
  if (code != DIBLOAD_OK) return code;
  return ScanGifFile(input.FileStream(), descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable,
                     backgroundIndex, colorCount, interlaceText, interlaced);
}

short DIBLOAD_STDCALL ScanGifBuffer(const void* buffer, DWORD bufferLength, char* descriptorText, short* imageWidth,
                                    short* imageHeight, short* bitsPerPixel, short* hasColorTable,
                                    short* backgroundIndex, short* colorCount, char* interlaceText,
                                    short* interlaced) {
  const void* bytes = dibload::MemoryInput(buffer, &bufferLength);
  short code = DIBLOAD_OK;
  dibload::readers::InputSource input(nullptr, bytes, bufferLength, &code);
  if (code != DIBLOAD_OK) return code;
  // The scan's own code goes back unchanged, and no message is shown here.
  return ScanGifMemory(input.MemoryAccess(), descriptorText, imageWidth, imageHeight, bitsPerPixel, hasColorTable,
                       backgroundIndex, colorCount, interlaceText, interlaced);
}

}  // extern "C"
