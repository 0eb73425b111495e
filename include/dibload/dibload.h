/* dibload: load BMP, PNG, JPEG and GIF images into device bitmaps
 * and logical palettes, and operate on packed DIB blocks.
 *
 * A packed DIB block ("DibBlock") is one movable global memory block holding a
 * 40-byte BITMAPINFOHEADER, its colour table and the pixel rows, bottom-up,
 * each padded to a multiple of 4 bytes.
 *
 * Usage: the calls a host starts with.
 *
 *   // A device bitmap and its palette, from any of the four formats.
 *   HBITMAP bitmap = 0;
 *   HPALETTE palette = 0;
 *   short r = LoadImageFile("photo.jpg", 24, 0, &bitmap, &palette, 0, 0);
 *   if (r != DIBLOAD_OK) {
 *     char text[128];
 *     GetResultText(r, text, sizeof text);   // the message of any code
 *   }
 *   ... select and realize `palette` (when not 0), draw `bitmap` ...
 *   DeleteObject(bitmap);
 *   if (palette != 0) DeleteObject(palette);
 *
 *   // The packed DIB itself, to print, save or hand to the clipboard.
 *   HGLOBAL dib = 0;
 *   r = LoadImageDibFile("photo.jpg", 8, 1, 0, &dib, 0, 0);
 *   ... SetClipboardData(CF_DIB, dib), or GlobalLock it, then GlobalFree ...
 *
 *   // Size and depth from the headers alone.
 *   DibloadImageFacts facts;
 *   facts.size = sizeof facts;
 *   r = ReadImageFactsFile("photo.jpg", &facts);
 *
 * LoadImageFileEx and its siblings take a DibloadLoadOptions for the rest
 * (a progress function with a context, a bound on the picture, flags).
 *
 * Threads: loads, facts, scans and toolkit calls on different threads are
 * independent; each call keeps its state on its own stack and heap, and a
 * progress function is called only on the thread that called the load. What
 * they share is read only (the string table, libjpeg's message table, the
 * version) or guarded by the platform (global memory and GDI objects: on
 * POSIX the stand-in's tables, behind their own lock). A handle (a block, a
 * bitmap, a palette) is the caller's to use from one thread at a time;
 * message boxes (showErrors 1) are modal on the calling thread.
 */
#ifndef DIBLOAD_DIBLOAD_H
#define DIBLOAD_DIBLOAD_H

#include <dibload/platform.h>
#include <dibload/version.h>

#include <stddef.h>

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

/* Result codes: the one list of names and values, each with its meaning.
 * Each failure code has its message in resources/messages.rc under the code
 * read as an unsigned 16-bit number (-85 is string 65451); GetResultText
 * gives it. The JPEG loads also return libjpeg's own message codes (0 and
 * positive: the header could not be read), whose text is libjpeg's. */
#define DIBLOAD_RESULT_CODES(X)                                                                  \
  X(DIBLOAD_OK, 1)                     /* done: a bitmap, block or facts were made */            \
  X(DIBLOAD_E_CANNOT_OPEN, -85)        /* the file cannot be opened */                           \
  X(DIBLOAD_E_NO_IMAGE_MEMORY, -86)    /* no memory for the picture's block, or none that big */ \
  X(DIBLOAD_E_NO_OUTPUT, -88)          /* a null bitmapOut, paletteInOut or other output */      \
  X(DIBLOAD_E_UNUSABLE_IMAGE, -89)     /* no bitmap can be made of the picture read */           \
  X(DIBLOAD_E_NOT_BMP, -90)            /* not a BMP image that can be loaded */                  \
  X(DIBLOAD_E_NO_WORK_MEMORY, -91)     /* no memory for the reader's own storage */              \
  X(DIBLOAD_E_DECODER, -92)            /* the decoder failed for a reason of its own */          \
  X(DIBLOAD_E_MEMORY_INPUT, -98)       /* no memory to read the caller's memory block */         \
  X(DIBLOAD_E_COLOR_REDUCTION, -102)   /* the colours could not be reduced to the depth */       \
  X(DIBLOAD_E_PNG_NOT_PNG, -120)       /* no PNG signature */                                    \
  X(DIBLOAD_E_PNG_TRUNCATED, -121)     /* the PNG stream ends too soon */                        \
  X(DIBLOAD_E_PNG_CORRUPT, -122)       /* bad CRC, broken zlib data */                           \
  X(DIBLOAD_E_PNG_TOO_LARGE, -123)     /* a PNG picture beyond what a block holds */             \
  X(DIBLOAD_E_JPEG_TOO_LARGE, -124)    /* a JPEG picture beyond what a block holds */            \
  X(DIBLOAD_E_GIF_NOT_GIF, -130)       /* no GIF signature */                                    \
  X(DIBLOAD_E_GIF_NO_IMAGE, -131)      /* the GIF stream holds no image */                       \
  X(DIBLOAD_E_GIF_CORRUPT, -132)       /* not one GIF row can be decoded */                      \
  X(DIBLOAD_E_GIF_TOO_LARGE, -133)     /* a GIF picture beyond what a block holds */             \
  X(DIBLOAD_E_GIF_CODE_SIZE, -134)     /* an LZW code size that is not supported */              \
  X(DIBLOAD_E_UNKNOWN_FORMAT, -140)    /* the bytes are none of BMP, JPEG, PNG, GIF */           \
  X(DIBLOAD_E_STRUCTURE_SIZE, -141)    /* a structure missing or its size field too small */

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
 *   When the picture was read but the platform cannot make its bitmap (no
 *   memory or device for it), the load still returns 1, with *bitmapOut 0,
 *   *paletteInOut as after any successful load, and no box: check for 0.
 * paletteInOut: on entry 0 or a logical palette whose colours the load is to
 *   use (read only, never deleted); after a load that returned 1, the new
 *   logical palette (the caller's to delete) or 0 for true-colour images.
 *   When the new palette could not be made it may still hold what it held on
 *   entry, the caller's own palette (no memory to describe the new one), or
 *   0 (the platform made no palette): compare before deleting.
 * progress: may be null. showErrors: exactly 1 shows each failure in a box.
 *
 * Returns DIBLOAD_OK, or a negative code with *bitmapOut and *paletteInOut
 * untouched (DIBLOAD_E_NO_OUTPUT, before anything is read, when either
 * address is null). A stopped load still delivers what was read and returns 1
 * without the last progress call; stopped during the colour reduction, it
 * delivers the whole image at the wanted depth. The caller's buffer is only
 * read. */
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
 * beyond 32,767 pixels, a 24-bit image wider than 21,844, more than 2^29
 * pixels, or more than the data after its header can inflate to), -92 for
 * any other failure of the decoder, -91 when the decoder has no memory. A
 * bad CRC on an ancillary chunk drops the chunk. */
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
 * YCCK images are brought to RGB, their samples taken as stored inverted (as
 * Adobe writes them, with or without its marker). A read that fails part way
 * after its first row, or that `progress` stops, delivers the rows read so
 * far (black below) at 8 or 24 bits and returns 1: no conversion and no
 * final 100 follow. A progressive file (one of several scans) cut short
 * after its first scan loads whole at the detail of its complete scans, and
 * a file whose rows are all read before its tail fails loads whole: both
 * converted, with the final 100. Results: 1; -85, -98, -86, -91 (no memory
 * for the decoder) and DIBLOAD_E_JPEG_TOO_LARGE (a side beyond 32,767 or
 * more than 2^29 pixels after scaling, or a picture more than its data can
 * make: README), shown; or libjpeg's message code (0 or positive) when the
 * header cannot be read or the data ends before the first row, not shown by
 * the loader (with showErrors 1 the library's own message is). Nothing is
 * written to the outputs after a failure. */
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
 * loads what was decoded. LZW code sizes 1 to 11 decode. Failures besides
 * those of every load: DIBLOAD_E_GIF_NOT_GIF, _NO_IMAGE, _CORRUPT, _TOO_LARGE
 * (a canvas with a side beyond 32,767 or more than 2^29 pixels, or an image
 * of more pixels than its data can make), _CODE_SIZE (an LZW code size of 0
 * or of 12 or more), -91 (no memory for the decoder or its data); other
 * failures -92. */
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
 * block; after -102 on a 24-bit source *resultBlock is 0. Returns 1, -86
 * (no memory; *resultBlock 0 unless said otherwise) or -102 (the reduction
 * failed), each shown once when showErrors is 1; a null resultBlock gives
 * -88 (shown) and nothing else is done. A source whose block is shorter
 * than its header claims, or that is not of sourceBits, is never read past
 * its end: where it must first be widened the result is -86, to 1 bit
 * *resultBlock is 0 (result 1), and from 24 bits the result is -102.
 * Progress, when given, hears the reduction from 34 to 99; an answer of 0
 * ends the calls, and the block is still the whole image reduced. */
DIBLOAD_API short DIBLOAD_CDECL ConvertDib(HGLOBAL source, HGLOBAL* resultBlock, short sourceBits, short targetBits,
                                           short quantizeOption, short showErrors, ProgressCallback progress);

/* Copies the rectangle of `width` x `height` pixels whose lower-left corner is
 * pixel x of stored row y (row 0 is the bottom of the picture) into a new
 * block of the same depth and colours (1, 4, 8 or 24 bits), resolution 2953
 * pixels per metre. 0 for a 0 handle, a compressed source, another depth, a
 * rectangle that is empty or not wholly inside the source, a header that
 * overstates its block, or no memory. */
DIBLOAD_API HGLOBAL DIBLOAD_CDECL CopyDibRect(HGLOBAL source, DWORD x, DWORD y, DWORD width, DWORD height);

/* ---- Any image: the format from its first bytes ------------------------ */

/* The formats that the library tells apart. */
#define DIBLOAD_FORMAT_UNKNOWN 0
#define DIBLOAD_FORMAT_BMP 1
#define DIBLOAD_FORMAT_JPEG 2
#define DIBLOAD_FORMAT_PNG 3
#define DIBLOAD_FORMAT_GIF 4
/* The most leading bytes that DetectImageFormat looks at. */
#define DIBLOAD_SIGNATURE_BYTES 4

/* The format of an image from its first `length` bytes (at most
 * DIBLOAD_SIGNATURE_BYTES are read; fewer may be given): "BM" is BMP, FF D8
 * FF JPEG, 89 "PNG" PNG, "GIF8" GIF; anything else, a null `bytes` and
 * bytes too few to hold the whole signature give DIBLOAD_FORMAT_UNKNOWN.
 * The file name is never looked at by any of the calls below. */
DIBLOAD_API short DIBLOAD_STDCALL DetectImageFormat(const void* bytes, DWORD length);

/* Loads an image of any of the four formats, found by DetectImageFormat,
 * through exactly the road of that format's own entry point (LoadBmpFile,
 * LoadJpegFile, LoadPngFile, LoadGifFile, or the Memory ones): the same
 * parameters, picture, results, progress calls and boxes. LoadImageMemory
 * takes the parameters of LoadJpegMemory in its order; `scale` is used for
 * a JPEG and ignored for the others; a null buffer is an empty one. Bytes of no known format (an empty
 * file or block, text, a signature cut short) give DIBLOAD_E_UNKNOWN_FORMAT,
 * shown once with showErrors 1, outputs untouched; a file that cannot be
 * opened -85, null outputs -88, as the entry points do. A file that cannot
 * seek (a pipe) is read whole first, its first bytes telling the format, and
 * loaded as the memory load loads it (-91 when it cannot be held). */
DIBLOAD_API short DIBLOAD_STDCALL LoadImageFile(const char* fileName, short targetBits, short quantizeOption,
                                                HBITMAP* bitmapOut, HPALETTE* paletteInOut, ProgressCallback progress,
                                                short showErrors);
DIBLOAD_API short DIBLOAD_STDCALL LoadImageMemory(const void* buffer, DWORD bufferLength, short targetBits, short scale,
                                                  short quantizeOption, HBITMAP* bitmapOut, HPALETTE* paletteInOut,
                                                  ProgressCallback progress, short showErrors);

/* ---- The DIB itself ----------------------------------------------------- */

/* Loads an image of any format as LoadImageFile / LoadImageMemory do, up to
 * and including the depth conversion, and hands back the packed DIB block
 * itself instead of a device bitmap: no bitmap and no logical palette are
 * made. *dibOut receives an unlocked movable global block (the caller's, to
 * GlobalFree; SetClipboardData(CF_DIB, ...) takes it as it is): a 40-byte
 * header, biClrUsed the entries of its colour table, plain rows (BI_RGB).
 * `palette`: 0, or a logical palette whose colours a reduction to 4 or 8 bits
 * is to use (read only), as paletteInOut on entry to the bitmap loads.
 * Results, progress and boxes as for the bitmap loads; DIBLOAD_E_NO_OUTPUT
 * for a null dibOut; after a failure *dibOut is not written. */
DIBLOAD_API short DIBLOAD_STDCALL LoadImageDibFile(const char* fileName, short targetBits, short quantizeOption,
                                                   HPALETTE palette, HGLOBAL* dibOut, ProgressCallback progress,
                                                   short showErrors);
DIBLOAD_API short DIBLOAD_STDCALL LoadImageDibMemory(const void* buffer, DWORD bufferLength, short targetBits,
                                                     short scale, short quantizeOption, HPALETTE palette,
                                                     HGLOBAL* dibOut, ProgressCallback progress, short showErrors);

/* ---- Loads with options ------------------------------------------------- */

/* A progress function with the host's own pointer: hears `context` as given
 * in the options and the percentage (0..100); answers 0 to stop the load. */
typedef short(DIBLOAD_CDECL* DibloadProgressFunction)(void* context, int percent);

/* Flags of DibloadLoadOptions. */
/* Turn a JPEG upright by its EXIF orientation (tag 274 of the first IFD):
 * the eight orientations become the picture as viewers show it, before the
 * depth conversion. Clear: the picture as stored. Other formats: no effect. */
#define DIBLOAD_LOAD_APPLY_ORIENTATION 0x0001u

/* The options of the extended loads. Set `size` to sizeof(DibloadLoadOptions)
 * and every field you do not use to 0 (memset the whole structure first).
 *
 * How the structure grows: later versions only append fields at its end and
 * define new flag bits; a field that starts at or beyond the caller's `size`
 * counts as 0, which always means what the library did before the field
 * existed. So a host built against an older header keeps its behaviour, and
 * one built against a newer header on an older library has its newer fields
 * ignored (DibloadVersion tells which library it runs with). A `size` below
 * DIBLOAD_LOAD_OPTIONS_SIZE_V1 (or null options) is refused with
 * DIBLOAD_E_STRUCTURE_SIZE, shown when showErrors is 1. */
typedef struct DibloadLoadOptions {
  DWORD size;           /* sizeof(DibloadLoadOptions), as the caller knows it */
  short targetBits;     /* as for the plain loads: 0, 1, 4, 8 or 24 */
  short quantizeOption; /* as for the plain loads */
  short scale;          /* a JPEG (file or memory) at 1/scale of its size, 0 and 1
                           whole, as LoadJpegMemory; the others ignore it */
  short showErrors;     /* exactly 1 shows each failure in a box */
  ProgressCallback progress; /* the plain progress function, or null */
  /* A progress function with a context; when not null, it is called instead
   * of `progress`, with `progressContext`. */
  DibloadProgressFunction progressWithContext;
  void* progressContext;
  /* The largest picture (width x height, in pixels, as the load would
   * deliver it) that the host accepts; 0 for the library's own bound. A
   * larger one is refused from its header, before anything of its size is
   * allocated, with the format's too-large code (DIBLOAD_E_PNG_TOO_LARGE,
   * _JPEG_, _GIF_; DIBLOAD_E_NO_IMAGE_MEMORY for a BMP), shown once. */
  DWORD maxPixels;
  DWORD flags; /* DIBLOAD_LOAD_... bits; unknown bits are ignored */
  /* The most colours a reduction to 4 or 8 bits may use, 2 to 255; 0 (or
   * 256 and above) for the depth's own 16 or 256. Beside the caller's
   * palette it takes that palette's first entries. A 4- or 8-bit image with
   * more colour-table entries than this, asked for at its own depth or a
   * wider one, is reduced at its own depth (never widened). Other depths
   * (1, 24, 0) are not affected. */
  DWORD maxColors;
} DibloadLoadOptions;
/* The size of the first version of DibloadLoadOptions (up to and including
 * `flags`): the smallest `size` accepted, whatever is appended later. */
#define DIBLOAD_LOAD_OPTIONS_SIZE_V1 (offsetof(DibloadLoadOptions, flags) + sizeof(DWORD))

/* The any-image loads with options: the bitmap form (outputs as for
 * LoadImageFile) and the DIB form (as for LoadImageDibFile), with their
 * rules for pipes and null buffers. Results as for the plain forms, and
 * DIBLOAD_E_STRUCTURE_SIZE for missing or too small options. */
DIBLOAD_API short DIBLOAD_STDCALL LoadImageFileEx(const char* fileName, const DibloadLoadOptions* options,
                                                  HBITMAP* bitmapOut, HPALETTE* paletteInOut);
DIBLOAD_API short DIBLOAD_STDCALL LoadImageMemoryEx(const void* buffer, DWORD bufferLength,
                                                    const DibloadLoadOptions* options, HBITMAP* bitmapOut,
                                                    HPALETTE* paletteInOut);
DIBLOAD_API short DIBLOAD_STDCALL LoadImageDibFileEx(const char* fileName, const DibloadLoadOptions* options,
                                                     HPALETTE palette, HGLOBAL* dibOut);
DIBLOAD_API short DIBLOAD_STDCALL LoadImageDibMemoryEx(const void* buffer, DWORD bufferLength,
                                                       const DibloadLoadOptions* options, HPALETTE palette,
                                                       HGLOBAL* dibOut);

/* ---- An image's facts without decoding ---------------------------------- */

/* The JPEG colour spaces of DibloadImageFacts (libjpeg's numbering). */
#define DIBLOAD_JPEG_COLOR_UNKNOWN 0
#define DIBLOAD_JPEG_COLOR_GRAYSCALE 1
#define DIBLOAD_JPEG_COLOR_RGB 2
#define DIBLOAD_JPEG_COLOR_YCBCR 3
#define DIBLOAD_JPEG_COLOR_CMYK 4
#define DIBLOAD_JPEG_COLOR_YCCK 5

/* What the headers of an image tell. Set `size` to sizeof(DibloadImageFacts);
 * the structure grows as DibloadLoadOptions does (fields appended; the
 * library writes only the fields that fit in the caller's `size`). */
typedef struct DibloadImageFacts {
  DWORD size;           /* set by the caller: sizeof(DibloadImageFacts) */
  short format;         /* DIBLOAD_FORMAT_BMP, _JPEG, _PNG, _GIF */
  short bitsPerPixel;   /* the depth a load delivers at the image's own colours
                           (targetBits 24): 1, 4, 8 or 24 */
  DWORD width;          /* of the picture a load delivers (a GIF: its canvas) */
  DWORD height;
  DWORD colorCount;     /* colour-table entries of that picture: 0 at 24 bits */
  short transparent;    /* 1: an alpha channel, a tRNS chunk or a GIF's
                           transparent index (loads composite or replace it) */
  short interlaced;     /* 1: an interlaced PNG or GIF, or a progressive JPEG */
  short jpegColorSpace; /* a JPEG's colour space as stored
                           (DIBLOAD_JPEG_COLOR_...); 0 for the others */
  short orientation;    /* a JPEG's EXIF orientation 1..8; 0 when none is
                           recorded, and for the others */
  LONG imageCount;      /* a GIF's images, counted by passing over their data
                           without decoding it; -1 (unknown) when the stream
                           breaks off before its trailer, or when a pipe goes
                           on past what is read of it: the first image's data
                           as far as a load reads it (what the image can
                           use), then at most 1 MiB; 1 for the other formats */
} DibloadImageFacts;
/* The size of the first version of DibloadImageFacts (up to and including
 * `imageCount`): the smallest `size` accepted, whatever is appended later. */
#define DIBLOAD_IMAGE_FACTS_SIZE_V1 (offsetof(DibloadImageFacts, imageCount) + sizeof(LONG))

/* Fills *facts from the headers of the image in the file or in the caller's
 * memory (a null buffer counts as empty), without decoding a pixel and
 * without allocating anything of the picture's size. The format comes from
 * DetectImageFormat. Returns 1, DIBLOAD_E_STRUCTURE_SIZE (null facts, or a
 * size below DIBLOAD_IMAGE_FACTS_SIZE_V1), DIBLOAD_E_UNKNOWN_FORMAT, -85 (the
 * file cannot be opened), -91 (a pipe that cannot be held), or the format's
 * own code for headers that its load would refuse (DIBLOAD_E_NOT_BMP, -86;
 * DIBLOAD_E_PNG_NOT_PNG, _TRUNCATED, _CORRUPT, _TOO_LARGE; libjpeg's message
 * code or DIBLOAD_E_JPEG_TOO_LARGE; DIBLOAD_E_GIF_NOT_GIF, _NO_IMAGE,
 * _CORRUPT, _CODE_SIZE, _TOO_LARGE). The facts read no pixel data and check no PNG
 * checksum: a file they accept may still fail to load, never the other way
 * round. Nothing is shown. After a failure `size` is kept, `format` is the
 * detected one and the other fields hold nothing to rely on. */
DIBLOAD_API short DIBLOAD_STDCALL ReadImageFactsFile(const char* fileName, DibloadImageFacts* facts);
DIBLOAD_API short DIBLOAD_STDCALL ReadImageFactsMemory(const void* buffer, DWORD bufferLength,
                                                       DibloadImageFacts* facts);

/* ---- The GIF scans for C ------------------------------------------------ */

/* The GIF scans (ScanGifFile, ScanGifMemory below) on a named file or on the
 * caller's memory, with the same outputs and results (-1, 0, 1); besides
 * them -85 (the file cannot be opened) or -98 (no memory for the memory
 * access), or DIBLOAD_E_NO_OUTPUT when any output pointer is null (nothing
 * is read then). A null buffer is an empty one. */
DIBLOAD_API short DIBLOAD_STDCALL ScanGifNamedFile(const char* fileName, char* descriptorText, short* imageWidth,
                                                   short* imageHeight, short* bitsPerPixel, short* hasColorTable,
                                                   short* backgroundIndex, short* colorCount, char* interlaceText,
                                                   short* interlaced);
DIBLOAD_API short DIBLOAD_STDCALL ScanGifBuffer(const void* buffer, DWORD bufferLength, char* descriptorText,
                                                short* imageWidth, short* imageHeight, short* bitsPerPixel,
                                                short* hasColorTable, short* backgroundIndex, short* colorCount,
                                                char* interlaceText, short* interlaced);

/* ---- Text and version --------------------------------------------------- */

/* Writes the message of result code `code` into `buffer` of `bufferSize`
 * bytes, cut to fit and always terminated (nothing written when bufferSize is
 * 0 or buffer null): for the library's codes the string table's message (for
 * 1 that the call succeeded); for libjpeg's codes (0 and 2 upwards, which only
 * the JPEG loads return) libjpeg's own message, its parameters shown as "?";
 * for anything else a text that says the code is unknown. Returns the
 * length of the whole message without its terminator, so that a call with a
 * buffer too small tells the size needed. */
DIBLOAD_API DWORD DIBLOAD_STDCALL GetResultText(short code, char* buffer, DWORD bufferSize);

/* The library's version, (major << 16) | (minor << 8) | patch: the
 * DIBLOAD_VERSION of the header that the library was built with, which a
 * host compares with its own. DibloadVersionText: "major.minor.patch",
 * static, never freed. */
DIBLOAD_API DWORD DIBLOAD_STDCALL DibloadVersion(void);
DIBLOAD_API const char* DIBLOAD_STDCALL DibloadVersionText(void);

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
