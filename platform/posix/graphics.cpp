// Graphics of the stand-in: a true-colour screen, logical palettes, device
// bitmaps in the screen's format (32-bit BGRX) and the DCs lent out.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/dib_formats.h"
#include "platform/posix/dib_decode.h"
#include "platform/posix/internal.h"

namespace {

using dibload::platform::internal::RecordAllocator;
using dibload::platform::internal::ScreenImage;

using Entries = std::vector<PALETTEENTRY, RecordAllocator<PALETTEENTRY>>;
// Nodes and buckets both come through the record seam, so an insertion can throw std::bad_alloc
// and its caller must turn that into a failed call.
template <class Value>
using HandleMap = std::unordered_map<std::uintptr_t, Value, std::hash<std::uintptr_t>, std::equal_to<std::uintptr_t>,
                                     RecordAllocator<std::pair<const std::uintptr_t, Value>>>;

struct PaletteObject {
  // Never empty: MakePalette refuses a count of 0, and EntriesOf relies on it to let an empty span
  // mean "no such palette".
  Entries entries;
};
using GdiObject = std::variant<PaletteObject, ScreenImage>;

struct Dc {
  // Only the handle is kept and it is looked up again at each use, so deleting a selected palette
  // leaves no dangling pointer here.
  HPALETTE palette;
};

// Windows' 20 static colours, in the order of the stock default palette.
constexpr PALETTEENTRY kStaticColors[20] = {
    {0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},     {128, 128, 0, 0},   {0, 0, 128, 0},
    {128, 0, 128, 0},   {0, 128, 128, 0},   {192, 192, 192, 0}, {192, 220, 192, 0}, {166, 202, 240, 0},
    {255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0}, {255, 0, 0, 0},     {0, 255, 0, 0},
    {255, 255, 0, 0},   {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},   {255, 255, 255, 0}};

// Below 0x40000000, where Add starts counting, and not in the object map: DeleteObject answers 0
// for it and LiveGdiObjects does not count it.
const HPALETTE kStockPalette = reinterpret_cast<HPALETTE>(std::uintptr_t{0x3FFFFFF0});

// The member functions do not lock. The caller holds `mutex` for the call and for as long as it
// uses a pointer or span it got back; the mutex is not recursive.
struct Gdi {
  std::mutex mutex;
  HandleMap<GdiObject> objects;
  HandleMap<Dc> dcs;
  std::uintptr_t nextObject = 0x40000000;
  std::uintptr_t nextDc = 0x50000000;

  // Null for an unknown handle and equally for an object of another kind, so a bitmap handle
  // passed as a palette fails here.
  template <class T>
  T* Find(const void* handle) {
    auto it = objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects.end() ? nullptr : std::get_if<T>(&it->second);
  }
  Dc* FindDc(HDC dc) {
    auto it = dcs.find(reinterpret_cast<std::uintptr_t>(dc));
    return it == dcs.end() ? nullptr : &it->second;
  }
  void* Add(GdiObject object) {
    const std::uintptr_t handle = nextObject;
    // Counted on before the insertion: if emplace throws, a number is skipped but no object is
    // recorded. Numbers are not handed out again after a deletion.
    nextObject += 16;
    objects.emplace(handle, std::move(object));
    return reinterpret_cast<void*>(handle);
  }
  // The entries of a palette handle, the stock one included; empty if none
  // (a palette has at least one entry).
  std::span<const PALETTEENTRY> EntriesOf(HPALETTE palette) {
    if (palette == kStockPalette) return kStaticColors;
    auto* object = Find<PaletteObject>(palette);
    if (object == nullptr) return {};
    return object->entries;
  }
};

Gdi& Graphics() {
  static Gdi gdi;
  return gdi;
}

// The colours that a DIB of `bits` per pixel read from the DC gets: those of
// the selected palette, or for the stock palette the system's standard sets.
Entries TableFor(Gdi& gdi, HPALETTE selected, unsigned bits) {
  const std::size_t room = std::size_t{1} << bits;
  Entries table;
  if (selected == kStockPalette) {
    // Black and white, the two ends of the static colours.
    if (bits == 1) return {kStaticColors[0], kStaticColors[19]};
    if (bits == 4) {
      // Entries 8 to 11 are left out, which brings the 20 colours down to the 16 that 4 bits can
      // index.
      for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19}) table.push_back(kStaticColors[i]);
      return table;
    }
    // The static colours sit at both ends with black between them: 10 + 236 + 10 = 256 entries, so
    // kStaticColors[10] lands at index 246 and white at 255.
    table.assign(std::begin(kStaticColors), std::begin(kStaticColors) + 10);
    table.resize(246, PALETTEENTRY{0, 0, 0, 0});
    table.insert(table.end(), std::begin(kStaticColors) + 10, std::end(kStaticColors));
    return table;
  }
  const auto entries = gdi.EntriesOf(selected);
  // A longer palette is cut to what the depth can index: 256 entries read at 4 bits give the first
  // 16. A shorter one gives a shorter table.
  table.assign(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min(room, entries.size())));
  return table;
}

// Smallest sum of squared channel differences; the strict comparison gives ties to the lower
// index. With black and white, grey 128 is 3*128*128 = 49152 from black and 3*127*127 = 48387 from
// white, so it becomes index 1. An empty table gives 0.
unsigned Nearest(const Entries& table, std::uint32_t rgb) {
  const int r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
  unsigned best = 0;
  long bestDistance = -1;
  for (unsigned i = 0; i < table.size(); ++i) {
    const long dr = table[i].peRed - r, dg = table[i].peGreen - g, db = table[i].peBlue - b;
    const long distance = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
      if (distance == 0) break;
    }
  }
  return best;
}

// The bodies of the calls that allocate. Running out of memory is a failure
// of the call (0), never an exception that leaves it.
template <class Result, class Body>
Result NoThrow(Result failure, Body body) noexcept {
  // Unwinding releases any lock the body holds before the failure is returned. An exception of
  // another type would end the program at the noexcept.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failure;
  }
}

HPALETTE MakePalette(const LOGPALETTE* description) {
  // Checked in two steps: the first 4 bytes hold the count, and only with the count is the full
  // length known, for 256 entries 4 + 256 * 4 = 1028 bytes.
  if (description == nullptr || IsBadReadPtr(description, 4)) return nullptr;
  const WORD count = description->palNumEntries;
  if (count == 0) return nullptr;  // the version word is not checked: the system takes any
  if (IsBadReadPtr(description, 4 + std::size_t{count} * sizeof(PALETTEENTRY))) return nullptr;
  PaletteObject palette;
  palette.entries.assign(description->palPalEntry, description->palPalEntry + count);
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  return static_cast<HPALETTE>(gdi.Add(std::move(palette)));
}

HBITMAP MakeBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits, const BITMAPINFO* info,
                   UINT usage) {
  {
    // The DC only has to exist, nothing is taken from it. The scope drops the lock, so decoding
    // does not hold up other calls and the lock below can be taken again.
    auto& gdi = Graphics();
    std::lock_guard lock(gdi.mutex);
    if (gdi.FindDc(dc) == nullptr) return nullptr;
  }
  ScreenImage image;
  if (header == nullptr || !dibload::platform::internal::ReadDibSize(header, &image.width, &image.height)) {
    return nullptr;
  }
  if ((init & CBM_INIT) != 0) {
    std::int32_t width = 0, height = 0;
    if (usage != DIB_RGB_COLORS || info == nullptr) return nullptr;
    // The header starts the info; no member access, which would assume an
    // alignment that a DIB inside a BMP file does not have.
    if (!dibload::platform::internal::ReadDibSize(reinterpret_cast<const BITMAPINFOHEADER*>(info), &width, &height)) {
      return nullptr;
    }
    // The source must have exactly the size of the bitmap: nothing is scaled or cropped.
    if (width != image.width || height != image.height) return nullptr;
    if (!dibload::platform::internal::DecodePackedDib(info, bits, &image)) return nullptr;
  } else {
    // Without CBM_INIT the bitmap starts black. The product is taken in size_t because 50000 x
    // 50000 pixels would overflow 32 bits.
    image.pixels.assign(std::size_t(image.width) * std::size_t(image.height), 0);
  }
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  return static_cast<HBITMAP>(gdi.Add(std::move(image)));
}

int ReadBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, void* bits, BITMAPINFO* info, UINT usage) {
  auto& gdi = Graphics();
  // Held to the end, since `image` points into the object map and a DeleteObject on another thread
  // would free the pixels during the copy.
  std::lock_guard lock(gdi.mutex);
  Dc* source = gdi.FindDc(dc);
  const auto* image = gdi.Find<ScreenImage>(bitmap);
  if (source == nullptr || image == nullptr || info == nullptr || usage != DIB_RGB_COLORS) return 0;
  BITMAPINFOHEADER& h = info->bmiHeader;
  if (h.biSize < sizeof(BITMAPINFOHEADER)) return 0;
  // Without a buffer the call only describes the bitmap: a depth already set is kept, the positive
  // height means bottom-up, and the colour table is not touched.
  if (bits == nullptr) {
    if (h.biBitCount == 0) h.biBitCount = 32;
    h.biWidth = image->width;
    h.biHeight = image->height;
    h.biPlanes = 1;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(dibload::platform::DibRowBytes(image->width, h.biBitCount) * image->height);
    return 1;
  }
  const unsigned depth = h.biBitCount;
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) return 0;
  if (h.biCompression != BI_RGB || h.biWidth != image->width) return 0;
  const bool topDown = h.biHeight < 0;
  // Widened before negation, as the most negative 32-bit height has no positive counterpart.
  if ((topDown ? -std::int64_t{h.biHeight} : h.biHeight) != image->height) return 0;

  Entries table;
  if (depth <= 8) {
    table = TableFor(gdi, source->palette, depth);
    const std::size_t room = std::size_t{1} << depth;
    // Fills all 2^depth entries, black past the table's end, so `info` needs room for 256 quads at
    // 8 bits. This precedes the startScan check: a call that returns 0 there has already rewritten
    // the colours.
    for (std::size_t i = 0; i < room; ++i) {
      const PALETTEENTRY e = i < table.size() ? table[i] : PALETTEENTRY{0, 0, 0, 0};
      info->bmiColors[i] = RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0};
    }
    if (table.empty()) table.push_back(PALETTEENTRY{0, 0, 0, 0});
  }
  const auto width = static_cast<std::uint32_t>(image->width);
  const auto height = static_cast<std::uint32_t>(image->height);
  const auto stride = static_cast<std::size_t>(dibload::platform::DibRowBytes(width, depth));
  if (startScan >= height) return 0;
  // The subtraction cannot wrap after the check above. With 10 rows, startScan 8 and scanLines 5,
  // 2 rows are copied.
  const UINT lines = std::min<UINT>(scanLines, height - startScan);
  auto* out = static_cast<std::uint8_t*>(bits);
  std::uint32_t cachedRgb = 0xFFFFFFFF;
  unsigned cachedIndex = 0;
  for (UINT line = 0; line < lines; ++line) {
    const std::uint32_t scan = startScan + line;  // 0 = first row of the DIB
    // Stored rows run top to bottom, so a bottom-up DIB reads them in reverse: with 10 rows, scan
    // 0 is row 9. Output starts at `bits` whatever startScan is.
    const std::uint32_t* src = image->pixels.data() + std::size_t{topDown ? scan : height - 1 - scan} * width;
    std::uint8_t* dst = out + std::size_t{line} * stride;
    // Needed by the 4-bit and 1-bit cases, which OR into the bytes; it also zeroes the row padding
    // and the fourth byte of 32-bit pixels.
    std::memset(dst, 0, stride);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t rgb = src[x];
      if (depth >= 24) {
        std::uint8_t* p = dst + x * (depth / 8);
        p[0] = rgb & 0xFF;
        p[1] = rgb >> 8 & 0xFF;
        p[2] = rgb >> 16 & 0xFF;
        continue;
      }
      // A run of equal pixels reuses the last index instead of searching the table again.
      if (rgb != cachedRgb) {
        cachedRgb = rgb;
        cachedIndex = Nearest(table, rgb);
      }
      if (depth == 8) dst[x] = static_cast<std::uint8_t>(cachedIndex);
      // The left pixel takes the high half: indices 5 and 10 make 0x5A.
      if (depth == 4) dst[x / 2] |= static_cast<std::uint8_t>(cachedIndex << (x % 2 ? 0 : 4));
      // The leftmost pixel is the top bit: x = 9 goes to byte 1, shifted by 6, which is 0x40.
      if (depth == 1) dst[x / 8] |= static_cast<std::uint8_t>(cachedIndex << (7 - x % 8));
    }
  }
  return static_cast<int>(lines);
}

}  // namespace

namespace dibload::platform::internal {

std::size_t LiveGdiObjects() {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  return gdi.objects.size();
}

std::size_t BorrowedDcs() {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  return gdi.dcs.size();
}

}  // namespace dibload::platform::internal

extern "C" {

HDC GetDC(HWND window) {
  if (window != nullptr) return nullptr;  // there are no windows
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  const std::uintptr_t handle = gdi.nextDc;
  try {
    gdi.dcs.emplace(handle, Dc{kStockPalette});
  } catch (const std::bad_alloc&) {
    return nullptr;  // no DC to lend, as the system says when it has none
  }
  // Advanced only after the insertion, so a failed call uses up no handle.
  gdi.nextDc += 16;
  return reinterpret_cast<HDC>(handle);
}

int ReleaseDC(HWND, HDC dc) {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  // A second release of the same DC finds nothing and returns 0.
  return gdi.dcs.erase(reinterpret_cast<std::uintptr_t>(dc)) == 1 ? 1 : 0;
}

HGDIOBJ GetStockObject(int which) { return which == DEFAULT_PALETTE ? kStockPalette : nullptr; }


HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL) {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  Dc* target = gdi.FindDc(dc);
  // No entries means null, an unknown handle or a bitmap; the DC then keeps its palette. The stock
  // palette passes.
  if (target == nullptr || gdi.EntriesOf(palette).empty()) return nullptr;
  const HPALETTE previous = target->palette;
  target->palette = palette;
  return previous;
}

// The screen has no hardware palette: nothing needs mapping.
UINT RealizePalette(HDC dc) {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  return gdi.FindDc(dc) == nullptr ? 0xFFFFFFFFu : 0u;
}

UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries) {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  const auto table = gdi.EntriesOf(palette);
  if (table.empty()) return 0;
  // Without a buffer the answer is the full entry count, whatever start and count say.
  if (entries == nullptr) return static_cast<UINT>(table.size());
  if (start >= table.size()) return 0;
  const UINT copied = std::min<UINT>(count, static_cast<UINT>(table.size() - start));
  std::memcpy(entries, table.data() + start, copied * sizeof(PALETTEENTRY));
  return copied;
}

int GetObjectA(HGDIOBJ object, int bytes, void* buffer) {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  // The cast checks nothing; EntriesOf decides by look-up whether this is a palette. The answer
  // for one is its entry count, not its colours.
  if (const auto entries = gdi.EntriesOf(static_cast<HPALETTE>(object)); !entries.empty()) {
    if (buffer == nullptr) return sizeof(WORD);
    if (bytes < static_cast<int>(sizeof(WORD))) return 0;
    const auto count = static_cast<WORD>(entries.size());
    std::memcpy(buffer, &count, sizeof count);
    return sizeof(WORD);
  }
  if (const auto* image = gdi.Find<ScreenImage>(object)) {
    if (buffer == nullptr) return sizeof(BITMAP);
    if (bytes < static_cast<int>(sizeof(BITMAP))) return 0;
    // Rows are width * 4 bytes with no padding, and the bits pointer stays null: pixels are read
    // through GetDIBits.
    BITMAP record{0, image->width, image->height, image->width * 4, 1, 32, nullptr};
    std::memcpy(buffer, &record, sizeof record);
    return sizeof(BITMAP);
  }
  return 0;
}



HPALETTE CreatePalette(const LOGPALETTE* description) {
  return NoThrow<HPALETTE>(nullptr, [&] { return MakePalette(description); });
}

HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits, const BITMAPINFO* info,
                       UINT usage) {
  return NoThrow<HBITMAP>(nullptr, [&] { return MakeBitmap(dc, header, init, bits, info, usage); });
}

int GetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, void* bits, BITMAPINFO* info, UINT usage) {
  return NoThrow(0, [&] { return ReadBits(dc, bitmap, startScan, scanLines, bits, info, usage); });
}

BOOL DeleteObject(HGDIOBJ object) {
  auto& gdi = Graphics();
  std::lock_guard lock(gdi.mutex);
  // Works on a palette still selected into a DC; that DC then resolves to no entries, and ReadBits
  // gives it an all-black table.
  return gdi.objects.erase(reinterpret_cast<std::uintptr_t>(object)) == 1 ? 1 : 0;
}

}  // extern "C"
