/*
 * Runs one image load, picked by format and road, and turns its outcome into plain values.
 * LoadThrough plants known handles in both outputs, makes a single call, then works out from those
 * handles what the load wrote. A bitmap or palette that the load made is examined first and
 * deleted after, so the LoadResult holds no GDI handle. The other functions are plain lookups.
 */
#include "tests/support/every_load.h"

#include "resources/message_table.h"

namespace dibload::test {

const char* NameOf(Format format) {
  switch (format) {
    case Format::kBmp: return "bmp";
    case Format::kPng: return "png";
    case Format::kJpeg: return "jpeg";
    case Format::kGif: return "gif";
  }
  return "?";
}

const char* NameOf(Road road) { return road == Road::kFile ? "file" : "memory"; }

// The match is exact and case-sensitive, so ".PNG" is refused; on false, *format keeps whatever it
// held.
bool FormatOfPath(const std::filesystem::path& path, Format* format) {
  const std::string extension = path.extension().string();
  if (extension == ".bmp") *format = Format::kBmp;
  else if (extension == ".png") *format = Format::kPng;
  else if (extension == ".jpg" || extension == ".jpeg") *format = Format::kJpeg;
  else if (extension == ".gif") *format = Format::kGif;
  else return false;
  return true;
}

LoadResult LoadThrough(Format format, Road road, const std::filesystem::path& path, const Bytes& bytes,
                       const LoadRequestFor& r) {
  HBITMAP bitmap = kUntouchedBitmap;
  HPALETTE palette = r.callerPalette;
  const std::string narrow = path.string();  // the file name as the loads take it, on Windows too
  // Points into narrow, which must outlive the load; c_str() of a temporary path.string() would
  // dangle.
  const char* name = narrow.c_str();
  const void* data = bytes.empty() ? nullptr : bytes.data();
  const auto length = static_cast<DWORD>(bytes.size());
  const bool file = road == Road::kFile;
  short code = 0;
  switch (format) {
    case Format::kBmp:
      code = file ? LoadBmpFile(name, r.targetBits, r.quantizeOption, &bitmap, &palette, r.progress, r.showErrors)
                  : LoadBmpMemory(data, length, r.targetBits, r.quantizeOption, &bitmap, &palette, r.progress,
                                  r.showErrors);
      break;
    case Format::kPng:
      code = file ? LoadPngFile(name, r.targetBits, r.quantizeOption, &bitmap, &palette, r.progress, r.showErrors)
                  : LoadPngMemory(data, length, r.targetBits, r.quantizeOption, &bitmap, &palette, r.progress,
                                  r.showErrors);
      break;
    case Format::kJpeg:
      code = file ? LoadJpegFile(name, r.targetBits, r.quantizeOption, &bitmap, &palette, r.progress, r.showErrors)
                  : LoadJpegMemory(data, length, r.targetBits, 1, r.quantizeOption, &bitmap, &palette, r.progress,
                                   r.showErrors);
      break;
    case Format::kGif:
      code = file ? LoadGifFile(name, r.targetBits, r.quantizeOption, &bitmap, &palette, r.progress, r.showErrors)
                  : LoadGifMemory(data, length, r.targetBits, r.quantizeOption, &bitmap, &palette, r.progress,
                                  r.showErrors);
      break;
  }
  LoadResult result;
  result.code = code;
  // The planted value tells three outcomes apart: still 0xB1B1 means not written, null means
  // written without a bitmap, and another value is a bitmap to read back and delete.
  result.bitmapUntouched = bitmap == kUntouchedBitmap;
  result.paletteUntouched = palette == r.callerPalette;
  if (!result.bitmapUntouched && bitmap != nullptr) {
    result.madeBitmap = true;
    BITMAP record{};
    // GetObjectA returns the number of bytes it stored, so on failure bitmapBits stays 0.
    if (GetObjectA(bitmap, sizeof record, &record) == sizeof record) result.bitmapBits = record.bmBitsPixel;
    result.picture = ReadBack24(bitmap);
    DeleteObject(bitmap);
  }
  // The caller's own palette must survive, so only a different, non-null handle is deleted.
  if (!result.paletteUntouched && palette != nullptr) {
    result.madePalette = true;
    DeleteObject(palette);
  }
  return result;
}

std::string BoxTextOf(short code) {
  // The cast wraps a negative code into the 16-bit range: -1 looks up 65535.
  const char* text = resources::FindMessage(static_cast<std::uint16_t>(code));
  return text == nullptr ? std::string() : std::string(text).substr(0, 79);
}

}  // namespace dibload::test
