/* dibload: load BMP, PNG, JPEG and GIF images into device bitmaps
 * and logical palettes, and operate on packed DIB blocks.
 *
 * A packed DIB block ("DibBlock") is one movable global memory block holding a
 * 40-byte BITMAPINFOHEADER, its colour table and the pixel rows, bottom-up,
 * each padded to a multiple of 4 bytes.
 */
#ifndef DIBLOAD_DIBLOAD_H
#define DIBLOAD_DIBLOAD_H

#include <dibload/platform.h>

#if defined(_WIN32)
#define DIBLOAD_STDCALL __stdcall
#define DIBLOAD_CDECL __cdecl
#if defined(DIBLOAD_BUILDING)
#define DIBLOAD_API __declspec(dllexport)
#elif defined(DIBLOAD_STATIC)
#define DIBLOAD_API /* linked in whole, as the test programs are */
#else
#define DIBLOAD_API __declspec(dllimport)
#endif
#else
#define DIBLOAD_STDCALL
#define DIBLOAD_CDECL
#if defined(DIBLOAD_BUILDING)
#define DIBLOAD_API __attribute__((visibility("default")))
#else
#define DIBLOAD_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: the one list of names and values. Each failure code has its
 * message in resources/messages.rc under the code read as an unsigned 16-bit
 * number (-85 is string 65451). */
#define DIBLOAD_RESULT_CODES(X)                                      \
  X(DIBLOAD_OK, 1)                /* a bitmap was made */            \
  X(DIBLOAD_E_CANNOT_OPEN, -85)   /* the file cannot be opened */    \
  X(DIBLOAD_E_NO_IMAGE_MEMORY, -86)                                  \
  X(DIBLOAD_E_NO_OUTPUT, -88)     /* a null bitmapOut, paletteInOut */ \
  X(DIBLOAD_E_UNUSABLE_IMAGE, -89) /* no bitmap can be made of it */ \
  X(DIBLOAD_E_NOT_BMP, -90)       /* not a BMP image we can load */  \
  X(DIBLOAD_E_NO_WORK_MEMORY, -91)                                   \
  X(DIBLOAD_E_DECODER, -92)                                          \
  X(DIBLOAD_E_MEMORY_INPUT, -98)                                     \
  X(DIBLOAD_E_COLOR_REDUCTION, -102)                                 \
  X(DIBLOAD_E_PNG_NOT_PNG, -120)     /* no PNG signature */          \
  X(DIBLOAD_E_PNG_TRUNCATED, -121)   /* the stream ends too soon */  \
  X(DIBLOAD_E_PNG_CORRUPT, -122)     /* bad CRC, broken zlib data */ \
  X(DIBLOAD_E_PNG_TOO_LARGE, -123)   /* beyond what a block holds */ \
  X(DIBLOAD_E_JPEG_TOO_LARGE, -124)  /* beyond what a block holds */ \
  X(DIBLOAD_E_GIF_NOT_GIF, -130)     /* no GIF signature */          \
  X(DIBLOAD_E_GIF_NO_IMAGE, -131)    /* the stream holds no image */ \
  X(DIBLOAD_E_GIF_CORRUPT, -132)     /* not one row can be decoded */ \
  X(DIBLOAD_E_GIF_TOO_LARGE, -133)   /* beyond what a block holds */

enum DibloadResult {
#define DIBLOAD_ENUM_ENTRY(name, value) name = value,
  DIBLOAD_RESULT_CODES(DIBLOAD_ENUM_ENTRY)
#undef DIBLOAD_ENUM_ENTRY
};

/* The caller's progress function: hears a percentage of the whole load
 * (0..100) and answers 0 to stop the load, anything else to go on. */
typedef short(DIBLOAD_CDECL* ProgressCallback)(int percent);

/* Loads a BMP image from a named file or from the caller's memory.
 *
 * targetBits: the depth wanted: 1 (black and white by error diffusion), 4 or
 *   8 (at most 16 or 256 colours chosen for the image, or those of the
 *   caller's palette), 24, or 0 for the 16 standard VGA colours with error
 *   diffusion. An image is never widened for its own sake: a 1-bit image
 *   stays 1-bit, a 4-bit one asked for at 8 or 24 bits stays 4-bit, an 8-bit
 *   one asked for at 24 stays 8-bit. 16- and 32-bit images load as 24-bit.
 * quantizeOption: for a reduction to 4 or 8 bits, bit 0 set asks for
 *   Floyd-Steinberg error diffusion, clear for every pixel's nearest colour;
 *   the other bits are ignored (targetBits 0 always diffuses).
 * bitmapOut: receives the device bitmap, owned by the caller (DeleteObject).
 * paletteInOut: on entry 0 or a logical palette whose colours the load is to
 *   use (read only, never deleted); after a load that returned 1, the new
 *   logical palette (the caller's to delete) or 0 for true-colour images.
 * progress: may be null. showErrors: exactly 1 shows each failure in a box.
 *
 * Returns DIBLOAD_OK, or a negative code with *bitmapOut and *paletteInOut
 * untouched (DIBLOAD_E_NO_OUTPUT, before anything is read, when either
 * address is null). A stopped load still delivers what was read and returns 1. The
 * caller's buffer is only read. */
DIBLOAD_API short DIBLOAD_STDCALL LoadBmpFile(const char* fileName, short targetBits, short quantizeOption,
                                              HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                              short showErrors);
DIBLOAD_API short DIBLOAD_STDCALL LoadBmpMemory(const void* buffer, DWORD bufferLength, short targetBits,
                                                short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                                ProgressCallback progress, short showErrors);

/* Loads a PNG image from a named file or from the caller's memory, with the
 * parameters, ownership and results of the BMP loads. Every colour type and
 * bit depth: grey (1, 2, 4, 8, 16 bits) as 1-, 8-, 4- and 8-bit images with a
 * grey ramp, palette images at their depth (2 bits as 8), colour as 24 bits.
 * A gAMA chunk is corrected for a display of gamma 2.2; alpha is composited
 * onto the bKGD colour, or onto mid-grey. Failures besides those of every
 * load: DIBLOAD_E_PNG_NOT_PNG, _TRUNCATED, _CORRUPT, _TOO_LARGE (a side
 * beyond 32,767 pixels, a 24-bit image wider than 21,844), -92 for any
 * other failure of the decoder, -91 when the decoder has no memory. */
DIBLOAD_API short DIBLOAD_STDCALL LoadPngFile(const char* fileName, short targetBits, short quantizeOption,
                                              HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                              short showErrors);
DIBLOAD_API short DIBLOAD_STDCALL LoadPngMemory(const void* buffer, DWORD bufferLength, short targetBits,
                                                short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                                ProgressCallback progress, short showErrors);

/* Loads a JPEG image from a named file or from the caller's memory, with the
 * parameters and ownership of the BMP loads; LoadJpegMemory decodes at
 * 1/`scale` of the size (libjpeg's nearest scale; values below 1 count as 1).
 * Colour images load at 24 bits, grey ones at 8 with a grey ramp; CMYK and
 * YCCK images are brought to RGB (the inverted samples of Adobe files
 * undone). A read that fails part way, or that `progress` stops, delivers
 * the rows read so far (black below) at 8 or 24 bits and returns 1: no
 * conversion and no final 100 follow. Results: 1; -85, -98, -86 and
 * DIBLOAD_E_JPEG_TOO_LARGE (a side beyond 32,767 pixels after scaling),
 * shown; or libjpeg's message code (0 or positive) when the header cannot be
 * read, not shown by the loader (with showErrors 1 the library's own message
 * is). Nothing is written to the outputs after a failure. */
DIBLOAD_API short DIBLOAD_STDCALL LoadJpegFile(const char* fileName, short targetBits, short quantizeOption,
                                               HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                               short showErrors);
DIBLOAD_API short DIBLOAD_STDCALL LoadJpegMemory(const void* buffer, DWORD bufferLength, short targetBits, short scale,
                                                 short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                                 ProgressCallback progress, short showErrors);

/* Loads the first image of a GIF stream (87a, 89a) with the library's own
 * decoder, with the parameters and ownership of the BMP loads: the picture is
 * the logical screen (grown to hold the image) with the image at its offset;
 * uncovered and transparent pixels take the background index (with a global
 * table), else the transparent index. 1 bit for a table of 2 entries, 4 for
 * up to 16, 8 otherwise. Data that ends or turns corrupt after a row still
 * loads what was decoded. Failures besides those of every load:
 * DIBLOAD_E_GIF_NOT_GIF, _NO_IMAGE, _CORRUPT, _TOO_LARGE (a side beyond
 * 32,767), -91 (no memory for the decoder); other failures -92. */
DIBLOAD_API short DIBLOAD_STDCALL LoadGifFile(const char* fileName, short targetBits, short quantizeOption,
                                              HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                              short showErrors);
DIBLOAD_API short DIBLOAD_STDCALL LoadGifMemory(const void* buffer, DWORD bufferLength, short targetBits,
                                                short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                                ProgressCallback progress, short showErrors);

/* Number of colour-table entries of the DIB whose header is at `header`:
 * biClrUsed when non-zero, else 2, 16 or 256 for 1, 4 and 8 bits and 0 for
 * deeper images. 0 when the 40 header bytes cannot be read. */
DIBLOAD_API DWORD DIBLOAD_CDECL DibColorCount(const void* header);
/* Address of the first pixel row: header + 40 + 4 x DibColorCount; null when
 * the header cannot be read. */
DIBLOAD_API void* DIBLOAD_CDECL DibPixels(const void* header);
/* A new unlocked block of the same size and bytes as `block`, or 0 (for a 0
 * handle or when memory runs out). The source is left as it was. */
DIBLOAD_API HGLOBAL DIBLOAD_CDECL DuplicateBlock(HGLOBAL block);

/* Widening without changing a colour. Each takes an unlocked DibBlock, leaves
 * it unchanged and the caller's, and returns a new unlocked block (the
 * caller's to GlobalFree) or 0: for a 0 handle, a source of another depth, a
 * run-length-encoded 4- or 8-bit source, a header that claims more rows,
 * columns or colours than its block holds, or no memory. 8-bit indices with no
 * colour-table entry become black. The chains free every intermediate block. */
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib1To4(HGLOBAL source);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib4To8(HGLOBAL source);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib8To24(HGLOBAL source);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib1To8(HGLOBAL source);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib1To24(HGLOBAL source);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib4To24(HGLOBAL source);

/* Reduction to black and white by error diffusion (3/8 right, 3/8 to the next
 * stored row, 1/4 diagonally). DitherTo1Bit works on its 24-bit source in
 * place and so spoils its pixels; the others work on a copy of their own and
 * leave the source unchanged. Results and refusals as for the widenings. */
DIBLOAD_API HGLOBAL DIBLOAD_CDECL DitherTo1Bit(HGLOBAL source24);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib24To1(HGLOBAL source);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib8To1(HGLOBAL source);
DIBLOAD_API HGLOBAL DIBLOAD_CDECL Dib4To1(HGLOBAL source);

/* Converts the unlocked DibBlock `source` of `sourceBits` (1, 4, 8 or 24) to
 * `targetBits` as a load does, without a caller palette, and hands a new
 * unlocked block back in *resultBlock (the caller's to GlobalFree); the source
 * is neither freed nor changed. Same depth, 1-bit sources, and widening
 * requests (4 to 8 or 24, 8 to 24): nothing, *resultBlock is not written,
 * result 1. To 1 bit: the one-bit dither, *resultBlock its block or 0, result
 * 1. 24 to 4, 8 or 0: a reduced copy. 8 to 4 or 0, and 4 to 0: widened to 24
 * bits and reduced; after a failed reduction *resultBlock holds the 24-bit
 * block. Returns 1, -86 (no memory; *resultBlock 0 unless said otherwise)
 * or -102 (the reduction failed), each shown once when showErrors is 1.
 * Progress, when given, hears the reduction from 34 to 99. */
DIBLOAD_API short DIBLOAD_CDECL ConvertDib(HGLOBAL source, HGLOBAL* resultBlock, short sourceBits, short targetBits,
                                           short quantizeOption, short showErrors, ProgressCallback progress);

/* Copies the rectangle of `width` x `height` pixels whose lower-left corner is
 * pixel x of stored row y (row 0 is the bottom of the picture) into a new
 * block of the same depth and colours (1, 4, 8 or 24 bits), resolution 2953
 * pixels per metre. 0 for a 0 handle, a compressed source, another depth, a
 * rectangle that is empty or not wholly inside the source, a header that
 * overstates its block, or no memory. */
DIBLOAD_API HGLOBAL DIBLOAD_CDECL CopyDibRect(HGLOBAL source, DWORD x, DWORD y, DWORD width, DWORD height);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
#include <cstdint>
#include <new>

/* Reads a block of the caller's memory the way a stream reads a file. The
 * block is never copied, changed or freed. Reads deliver at most the bytes
 * that remain; any operation that tries to go past the end makes Good()
 * return 0 from then on. */
class DIBLOAD_API TMemAccess {
 public:
  TMemAccess(const void* block, DWORD length);

  /* Created with the library's heap, so that the load's allocations can be
   * counted and failed in tests: a plain `new TMemAccess(p, n)` throws
   * std::bad_alloc when there is no memory, the nothrow form gives null. */
  static void* operator new(std::size_t bytes);
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
  static void operator delete(void* object) noexcept;

  /* Copies the next bytes to `destination`; returns how many were copied
   * (fewer than asked only at the end of the block). */
  DWORD Read(void* destination, DWORD count);
  /* The next byte, 0..255; 0 once the block is exhausted. */
  int GetByte();
  void Skip(DWORD count);
  /* Origin 0 counts from the start; 1 from the current position; 2 from the
   * end. A position outside the block leaves the position at the end and
   * marks the access as past its end. */
  void Seek(long position, int origin);
  short Good() const;
  DWORD Position() const { return position_; }
  DWORD Length() const { return length_; }

 private:
  const unsigned char* block_;
  DWORD length_;
  DWORD position_ = 0;
  bool pastEnd_ = false;
};

#include <istream>

/* The GIF scans: the descriptive fields of a GIF stream, read from an open
 * input file stream or a TMemAccess positioned at its start, without
 * decoding a pixel. Every number starts as -1 and `descriptorText` and
 * `interlaceText` (buffers of at least 5 and 16 bytes) as "none"; then the
 * screen's colour table gives bitsPerPixel (1 to 8), hasColorTable 1,
 * colorCount (2 to 256) and backgroundIndex; the first image descriptor gives
 * imageWidth, imageHeight, `interlaced` (1 or 0, not touched otherwise),
 * interlaceText "interlaced rows" or "off", descriptorText "img", and a local
 * table's fields in place of the global ones. A stream passes the signature
 * test when it starts with GIF or its version starts with 8. Returns -1 (not
 * a GIF stream: only 6 bytes read), 0 (the input ended before an image
 * descriptor or the trailer; the memory scan also reads one byte after the
 * descriptor and gives 0 when there is none) or 1. The input stays the
 * caller's, positioned after the last byte read. */
DIBLOAD_API short DIBLOAD_CDECL ScanGifFile(std::istream* file, char* descriptorText, short* imageWidth,
                                            short* imageHeight, short* bitsPerPixel, short* hasColorTable,
                                            short* backgroundIndex, short* colorCount, char* interlaceText,
                                            short* interlaced);
DIBLOAD_API short DIBLOAD_CDECL ScanGifMemory(TMemAccess* memory, char* descriptorText, short* imageWidth,
                                              short* imageHeight, short* bitsPerPixel, short* hasColorTable,
                                              short* backgroundIndex, short* colorCount, char* interlaceText,
                                              short* interlaced);
#endif

#endif /* DIBLOAD_DIBLOAD_H */
