/* dibload: the Windows types and calls that a host program uses with the
 * library's handles.
 *
 * On Windows this header is <windows.h>. Elsewhere the library carries a small
 * implementation of exactly these calls (the "stand-in"): handles are opaque
 * values of the stand-in, 0 means none, and the screen is a true-colour
 * (32-bit BGRX) device without a hardware palette. Every call is thread-safe.
 */
#ifndef DIBLOAD_PLATFORM_H
#define DIBLOAD_PLATFORM_H

#if defined(_WIN32)
#include <windows.h>
#else

#include <stddef.h>
#include <stdint.h>

#if defined(DIBLOAD_BUILDING)
#define DIBLOAD_PLATFORM_API __attribute__((visibility("default")))
#else
#define DIBLOAD_PLATFORM_API
#endif

/* A host calls these by their Windows names, but the library exports them
 * under its own prefix (dibload_GlobalAlloc ...), so that they cannot meet
 * another library's symbols of the same name in one program. */
#define DIBLOAD_TO_STRING(x) #x
#define DIBLOAD_SYMBOL_PREFIX(prefix) DIBLOAD_TO_STRING(prefix)
#if defined(__USER_LABEL_PREFIX__)
#define DIBLOAD_PLATFORM_SYMBOL(name) __asm__(DIBLOAD_SYMBOL_PREFIX(__USER_LABEL_PREFIX__) "dibload_" #name)
#else
#define DIBLOAD_PLATFORM_SYMBOL(name) __asm__("dibload_" #name)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef uintptr_t SIZE_T;
typedef void* HANDLE;
typedef HANDLE HGLOBAL;
typedef HANDLE HGDIOBJ;
typedef struct HBITMAP__* HBITMAP;
typedef struct HPALETTE__* HPALETTE;
typedef struct HDC__* HDC;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

#define BI_RGB 0u
#define BI_RLE8 1u
#define BI_RLE4 2u
#define BI_BITFIELDS 3u

#define CBM_INIT 4u
#define DIB_RGB_COLORS 0u
#define MB_OK 0u
#define IDOK 1
#define DEFAULT_PALETTE 15

#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagBITMAPCOREHEADER {
  DWORD bcSize;
  WORD bcWidth;
  WORD bcHeight;
  WORD bcPlanes;
  WORD bcBitCount;
} BITMAPCOREHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO;

typedef struct tagPALETTEENTRY {
  BYTE peRed;
  BYTE peGreen;
  BYTE peBlue;
  BYTE peFlags;
} PALETTEENTRY;

typedef struct tagLOGPALETTE {
  WORD palVersion;
  WORD palNumEntries;
  PALETTEENTRY palPalEntry[1];
} LOGPALETTE;

typedef struct tagBITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  void* bmBits;
} BITMAP;

/* Global memory. Only movable blocks exist; GlobalAlloc ignores flags other
 * than GMEM_ZEROINIT and always zero-fills. GlobalSize gives exactly the size
 * that was asked for. GlobalAlloc of 0 bytes, or of more than 2^31 - 1 bytes,
 * gives 0. */
DIBLOAD_PLATFORM_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) DIBLOAD_PLATFORM_SYMBOL(GlobalAlloc);
DIBLOAD_PLATFORM_API void* GlobalLock(HGLOBAL block) DIBLOAD_PLATFORM_SYMBOL(GlobalLock);
DIBLOAD_PLATFORM_API BOOL GlobalUnlock(HGLOBAL block) DIBLOAD_PLATFORM_SYMBOL(GlobalUnlock);
DIBLOAD_PLATFORM_API HGLOBAL GlobalFree(HGLOBAL block) DIBLOAD_PLATFORM_SYMBOL(GlobalFree);
DIBLOAD_PLATFORM_API HGLOBAL GlobalHandle(const void* firstByte) DIBLOAD_PLATFORM_SYMBOL(GlobalHandle);
DIBLOAD_PLATFORM_API SIZE_T GlobalSize(HGLOBAL block) DIBLOAD_PLATFORM_SYMBOL(GlobalSize);

/* Non-zero when the bytes [address, address + bytes) cannot all be read.
 * A range that begins inside a live global block is readable only as far as
 * that block reaches (so a header that overstates its block is caught even
 * where the heap beyond happens to be mapped); any other range is asked of
 * the kernel, by copying it with process_vm_readv. A null address is bad. */
DIBLOAD_PLATFORM_API BOOL IsBadReadPtr(const void* address, SIZE_T bytes) DIBLOAD_PLATFORM_SYMBOL(IsBadReadPtr);

/* Graphics. GetDC(0) lends a device context of the screen (a new one each
 * call, to be given back with ReleaseDC); its palette starts as the stock
 * default palette. */
DIBLOAD_PLATFORM_API HDC GetDC(HWND window) DIBLOAD_PLATFORM_SYMBOL(GetDC);
DIBLOAD_PLATFORM_API int ReleaseDC(HWND window, HDC dc) DIBLOAD_PLATFORM_SYMBOL(ReleaseDC);
DIBLOAD_PLATFORM_API HGDIOBJ GetStockObject(int which) DIBLOAD_PLATFORM_SYMBOL(GetStockObject);
DIBLOAD_PLATFORM_API HPALETTE CreatePalette(const LOGPALETTE* description) DIBLOAD_PLATFORM_SYMBOL(CreatePalette);
DIBLOAD_PLATFORM_API HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL forceBackground) DIBLOAD_PLATFORM_SYMBOL(SelectPalette);
DIBLOAD_PLATFORM_API UINT RealizePalette(HDC dc) DIBLOAD_PLATFORM_SYMBOL(RealizePalette);
DIBLOAD_PLATFORM_API UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries) DIBLOAD_PLATFORM_SYMBOL(GetPaletteEntries);
/* A palette stores its entry count as a WORD; a bitmap stores a BITMAP. The
 * result is the number of bytes stored, 0 when the handle is none of these or
 * the buffer is too small. A null buffer asks for the size. */
DIBLOAD_PLATFORM_API int GetObjectA(HGDIOBJ object, int bytes, void* buffer) DIBLOAD_PLATFORM_SYMBOL(GetObjectA);
/* Makes a device bitmap (32-bit BGRX) from a packed DIB: 1, 4, 8, 16, 24 or
 * 32 bits; BI_RGB, BI_RLE8, BI_RLE4 (bottom-up only) or BI_BITFIELDS; headers
 * of 12 (core), 40, 52, 56, 108 or 124 bytes. Anything malformed gives 0,
 * never a read outside the memory handed in: see IsBadReadPtr for how far a
 * header, colour table and pixel run may reach. Palette indices past the
 * colour table give black. */
DIBLOAD_PLATFORM_API HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                                            const BITMAPINFO* info, UINT usage) DIBLOAD_PLATFORM_SYMBOL(CreateDIBitmap);
/* Reads a device bitmap back as a DIB of 1, 4, 8, 24 or 32 bits (BI_RGB; a
 * negative biHeight asks for top-down rows). At 1, 4 and 8 bits each pixel
 * becomes the index of the nearest colour of the palette selected in the DC
 * (the stock palette: black and white, the 16 VGA colours, the 20 static
 * colours), and that table is written to info->bmiColors. biWidth and
 * |biHeight| must be the bitmap's. Null bits: fills in the header only. The
 * result is the number of rows written (with null bits: non-zero), 0 on
 * failure. */
DIBLOAD_PLATFORM_API int GetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, void* bits, BITMAPINFO* info,
                                   UINT usage) DIBLOAD_PLATFORM_SYMBOL(GetDIBits);
DIBLOAD_PLATFORM_API BOOL DeleteObject(HGDIOBJ object) DIBLOAD_PLATFORM_SYMBOL(DeleteObject);

/* User interface and resources. The library's module is known as "dibload"
 * (also "dibload.dll" and "libdibload.so"), compared without regard to case.
 * LoadStringA copies at most size - 1 characters and terminates them; the
 * result is the number copied, 0 when there is no such string. MessageBoxA
 * writes "caption: text" as one line to standard error and returns IDOK. */
DIBLOAD_PLATFORM_API HMODULE GetModuleHandleA(const char* moduleName) DIBLOAD_PLATFORM_SYMBOL(GetModuleHandleA);
DIBLOAD_PLATFORM_API int LoadStringA(HINSTANCE module, UINT id, char* buffer, int size) DIBLOAD_PLATFORM_SYMBOL(LoadStringA);
DIBLOAD_PLATFORM_API int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style) DIBLOAD_PLATFORM_SYMBOL(MessageBoxA);

#define GetObject GetObjectA
#define GetModuleHandle GetModuleHandleA
#define LoadString LoadStringA
#define MessageBox MessageBoxA

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif /* DIBLOAD_PLATFORM_H */
