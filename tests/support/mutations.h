// Deterministic mutations of an image file that know enough of each format
// to reach past its first checks: truncations (anywhere, and where a chunk,
// segment or block begins), bit flips, bytes set to edge values, length and
// size fields set to 0 and to their maximum, picture sides set to edges,
// and splices of whole chunks, marker segments and blocks (doubled, dropped,
// moved). PNG checksums are mended after every change, so that the change
// reaches the decoder rather than the CRC check.
//
// Header-only, with no dependency but zlib's crc32, for the mutation sweep
// and the fuzz targets alike.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dibload::mutations {

using Bytes = std::vector<std::uint8_t>;

// splitmix64: a small generator whose sequence depends only on its seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. bound-1 (0 for a bound of 0).
  std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : static_cast<std::size_t>(Next() % bound); }

 private:
  std::uint64_t state_;
};

inline std::uint64_t SeedOf(std::string_view name, std::uint64_t index) {
  std::uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ull;
  return h ^ (index * 0x9E3779B97F4A7C15ull);
}

enum class Kind { kBmp, kPng, kJpeg, kGif, kOther };

inline Kind KindOf(const Bytes& b) {
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return Kind::kBmp;
  if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return Kind::kPng;
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return Kind::kJpeg;
  if (b.size() >= 6 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F') return Kind::kGif;
  return Kind::kOther;
}

// A field of the file: where it is, its width in bytes, its byte order.
struct Field {
  std::size_t at = 0;
  unsigned width = 1;  // 1, 2 or 4
  bool bigEndian = false;
};

// A whole unit of the file (a chunk, a marker segment, a block), as a range.
struct Unit {
  std::size_t begin = 0, end = 0;
};

struct Layout {
  std::vector<Field> lengths;  // lengths and sizes (chunk lengths, segment lengths, sub-block sizes, offsets)
  std::vector<Field> sides;    // picture sides, offsets and depths
  std::vector<Unit> units;     // whole units that may be doubled, dropped or moved
};

inline std::uint32_t Read16Be(const Bytes& b, std::size_t at) { return std::uint32_t{b[at]} << 8 | b[at + 1]; }
inline std::uint32_t Read32Be(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

inline Layout PngLayout(const Bytes& b) {
  Layout l;
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t length = Read32Be(b, at);
    l.lengths.push_back({at, 4, true});
    if (b[at + 4] == 'I' && b[at + 5] == 'H' && b[at + 6] == 'D' && b[at + 7] == 'R' && length >= 13 &&
        at + 8 + 13 <= b.size()) {
      l.sides.push_back({at + 8, 4, true});   // width
      l.sides.push_back({at + 12, 4, true});  // height
      l.sides.push_back({at + 16, 1});        // bit depth
      l.sides.push_back({at + 17, 1});        // colour type
      l.sides.push_back({at + 20, 1});        // interlace
    }
    if (length > b.size() - at - 12) break;
    l.units.push_back({at, at + 12 + length});
    at += 12 + length;
  }
  return l;
}

inline Layout JpegLayout(const Bytes& b) {
  Layout l;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) {  // entropy-coded data: on to the next marker
      ++at;
      continue;
    }
    const std::uint8_t marker = b[at + 1];
    if (marker == 0x00 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7)) {
      ++at;
      continue;
    }
    if (marker == 0xD9) {
      l.units.push_back({at, at + 2});
      break;
    }
    const std::uint32_t length = Read16Be(b, at + 2);
    l.lengths.push_back({at + 2, 2, true});
    if (((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)) &&
        at + 9 <= b.size()) {
      l.sides.push_back({at + 4, 1});        // precision
      l.sides.push_back({at + 5, 2, true});  // height
      l.sides.push_back({at + 7, 2, true});  // width
      if (at + 10 <= b.size()) l.sides.push_back({at + 9, 1});  // components
    }
    if (at + 2 + length > b.size()) break;
    std::size_t end = at + 2 + length;
    if (marker == 0xDA) {  // the scan runs on to the next marker that is not a stuffed byte or a restart
      while (end + 1 < b.size() && !(b[end] == 0xFF && b[end + 1] != 0x00 && (b[end + 1] < 0xD0 || b[end + 1] > 0xD7))) {
        ++end;
      }
    }
    l.units.push_back({at, end});
    at = end;
  }
  return l;
}

inline Layout GifLayout(const Bytes& b) {
  Layout l;
  if (b.size() < 13) return l;
  l.sides.push_back({6, 2});  // screen width
  l.sides.push_back({8, 2});  // screen height
  l.sides.push_back({10, 1});  // flags: table size
  std::size_t at = 13;
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
  const auto subBlocks = [&](std::size_t from) {
    while (from < b.size()) {
      l.lengths.push_back({from, 1});
      const std::size_t size = b[from];
      if (size == 0) return from + 1;
      from += 1 + size;
    }
    return from;
  };
  while (at < b.size()) {
    const std::size_t begin = at;
    if (b[at] == 0x21 && at + 2 < b.size()) {
      at = subBlocks(at + 2);
    } else if (b[at] == 0x2C && at + 10 <= b.size()) {
      for (std::size_t f = at + 1; f < at + 9; f += 2) l.sides.push_back({f, 2});  // left, top, width, height
      l.sides.push_back({at + 9, 1});                                              // flags
      const std::uint8_t flags = b[at + 9];
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 7) + 1);
      if (at < b.size()) l.sides.push_back({at, 1});  // LZW minimum code size
      at = subBlocks(at + 1);
    } else {
      break;  // the trailer, or bytes we do not know
    }
    if (at > b.size()) break;
    l.units.push_back({begin, at});
  }
  return l;
}

// The pixels of the canvas that a GIF's first image asks for: its logical
// screen, grown to hold the image where it lies (0 when there is no image
// descriptor to be found). A GIF's canvas is bounded by the absolute limit
// only (2^29 pixels), not by its data: a few bytes may rightly ask for
// gigabytes, which a harness that runs many inputs passes over.
inline std::uint64_t GifCanvasPixels(const Bytes& b) {
  if (KindOf(b) != Kind::kGif || b.size() < 13) return 0;
  const auto le16 = [&](std::size_t at) { return std::uint64_t{b[at]} | std::uint64_t{b[at + 1]} << 8; };
  std::size_t at = 13;
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
  while (at < b.size()) {
    if (b[at] == 0x21 && at + 2 < b.size()) {
      at += 2;
      while (at < b.size() && b[at] != 0) at += 1 + b[at];
      ++at;
    } else if (b[at] == 0x2C && at + 10 <= b.size()) {
      const std::uint64_t width = std::max(le16(6), le16(at + 1) + le16(at + 5));
      const std::uint64_t height = std::max(le16(8), le16(at + 3) + le16(at + 7));
      return width * height;
    } else if (b[at] == 0x3B) {
      return 0;
    } else {
      ++at;  // a stray byte, which the decoder passes over too
    }
  }
  return 0;
}

inline Layout BmpLayout(const Bytes& b) {
  Layout l;
  if (b.size() < 26) return l;
  l.lengths.push_back({2, 4});   // bfSize
  l.lengths.push_back({10, 4});  // bfOffBits
  l.lengths.push_back({14, 4});  // biSize
  const bool core = b.size() >= 18 && b[14] == 12;
  if (core) {
    l.sides.push_back({18, 2});
    l.sides.push_back({20, 2});
    l.sides.push_back({24, 2});  // bit count
  } else if (b.size() >= 54) {
    l.sides.push_back({18, 4});   // width
    l.sides.push_back({22, 4});   // height
    l.sides.push_back({28, 2});   // bit count
    l.sides.push_back({30, 4});   // compression
    l.lengths.push_back({34, 4});  // biSizeImage
    l.lengths.push_back({46, 4});  // biClrUsed
  }
  return l;
}

inline Layout LayoutOf(const Bytes& b) {
  switch (KindOf(b)) {
    case Kind::kPng: return PngLayout(b);
    case Kind::kJpeg: return JpegLayout(b);
    case Kind::kGif: return GifLayout(b);
    case Kind::kBmp: return BmpLayout(b);
    default: return {};
  }
}

inline void Write(Bytes& b, const Field& f, std::uint32_t value) {
  for (unsigned i = 0; i < f.width && f.at + i < b.size(); ++i) {
    const unsigned shift = 8 * (f.bigEndian ? f.width - 1 - i : i);
    b[f.at + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

inline std::uint32_t MaxOf(const Field& f, Kind kind) {
  if (f.width == 1) return 0xFF;
  if (f.width == 2) return 0xFFFF;
  return kind == Kind::kPng ? 0x7FFFFFFFu : 0xFFFFFFFFu;  // PNG's largest legal length, and beyond it
}

// Recomputes the CRC of every PNG chunk that lies wholly inside the file.
inline void MendPngChecksums(Bytes& b) {
  if (KindOf(b) != Kind::kPng) return;
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t length = Read32Be(b, at);
    if (length > b.size() - at - 12) return;
    const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0), b.data() + at + 4, length + 4));
    const std::size_t c = at + 8 + length;
    b[c] = static_cast<std::uint8_t>(crc >> 24);
    b[c + 1] = static_cast<std::uint8_t>(crc >> 16);
    b[c + 2] = static_cast<std::uint8_t>(crc >> 8);
    b[c + 3] = static_cast<std::uint8_t>(crc);
    at = c + 4;
  }
}

inline constexpr int kMutationKinds = 10;
inline const char* MutationName(int kind) {
  static const char* const names[kMutationKinds] = {
      "truncated anywhere", "truncated at a unit", "bits flipped",    "a byte set to an edge", "a length set to 0",
      "a length set to max", "a side set to an edge", "a unit doubled", "a unit dropped",      "a unit moved"};
  return kind >= 0 && kind < kMutationKinds ? names[kind] : "?";
}

// The `index`th mutation of `original` (its kind is index % kMutationKinds;
// a kind that the file has no field or unit for falls back to bit flips).
inline Bytes Mutate(const Bytes& original, std::uint64_t seed, std::uint64_t index, int* kindOut = nullptr) {
  Random random(seed);
  Bytes b = original;
  const Kind kind = KindOf(original);
  const Layout layout = LayoutOf(original);
  int k = static_cast<int>(index % kMutationKinds);
  if ((k == 4 || k == 5) && layout.lengths.empty()) k = 2;
  if (k == 6 && layout.sides.empty()) k = 2;
  if ((k == 1 || k >= 7) && layout.units.empty()) k = 2;
  if (b.empty()) k = 3;
  switch (k) {
    case 0:
      b.resize(random.Below(b.size()));
      break;
    case 1: {
      const Unit& u = layout.units[random.Below(layout.units.size())];
      const std::size_t cut = std::min(b.size(), u.begin + random.Below(std::min<std::size_t>(u.end - u.begin, 16) + 1));
      b.resize(cut);
      break;
    }
    case 2: {
      const std::size_t flips = 1 + random.Below(4);
      for (std::size_t i = 0; i < flips && !b.empty(); ++i) b[random.Below(b.size())] ^= std::uint8_t(1u << random.Below(8));
      break;
    }
    case 3: {
      static const std::uint8_t edges[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0xFE};
      if (b.empty()) b.push_back(0xFF);
      else b[random.Below(b.size())] = edges[random.Below(sizeof edges)];
      break;
    }
    case 4:
      Write(b, layout.lengths[random.Below(layout.lengths.size())], 0);
      break;
    case 5: {
      const Field& f = layout.lengths[random.Below(layout.lengths.size())];
      Write(b, f, MaxOf(f, kind));
      break;
    }
    case 6: {
      const Field& f = layout.sides[random.Below(layout.sides.size())];
      const std::uint32_t choices[] = {0, 1, MaxOf(f, kind), MaxOf(f, kind) / 2 + 1, 0x8000, 32767, 32768, 21845};
      Write(b, f, choices[random.Below(sizeof choices / sizeof choices[0])]);
      break;
    }
    case 7: case 8: case 9: {
      const Unit u = layout.units[random.Below(layout.units.size())];
      const Bytes unit(original.begin() + static_cast<std::ptrdiff_t>(u.begin), original.begin() + static_cast<std::ptrdiff_t>(u.end));
      if (k != 7) b.erase(b.begin() + static_cast<std::ptrdiff_t>(u.begin), b.begin() + static_cast<std::ptrdiff_t>(u.end));
      if (k != 8) {
        // Somewhere a unit begins (or the end), in the file as it now is.
        std::vector<std::size_t> places = {b.size()};
        for (const Unit& v : LayoutOf(b).units) places.push_back(v.begin);
        const std::size_t place = std::min(b.size(), places[random.Below(places.size())]);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(place), unit.begin(), unit.end());
      }
      break;
    }
  }
  if (kindOut != nullptr) *kindOut = k;
  MendPngChecksums(b);
  return b;
}

}  // namespace dibload::mutations
