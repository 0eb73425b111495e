// Choosing the colours of an image: at most `maxColors` entries that keep
// its picture as close as they can in squared RGB distance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dib/color_search.h"
#include "platform/heap.h"

namespace dibload::dib {

// The 24-bit pixels of an image: rows bottom-up, blue-green-red.
struct PixelRows {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0, height = 0, stride = 0;
  const std::uint8_t* Row(std::uint32_t y) const { return pixels + std::size_t{y} * stride; }
};

// The colour of the pixel at p (blue, green, red) as red << 16 | green << 8 |
// blue. Where a word may be read (`inside`: the pixel is not the last of its
// row, whose next byte may lie past the rows' memory) it is one load.
inline std::uint32_t ColourAt(const std::uint8_t* p, bool inside) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (inside) {
    std::uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word & 0xFFFFFF;
  }
#else
  (void)inside;
#endif
  return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

class ColourSet;

// The image's own colours when it has at most `maxColors` of them; their
// count, or 0 when there are more. With `colours`, it is left holding them,
// each with its index (see ColourSet::HoldsEntries), unless there is no
// memory for it.
unsigned ExactColors(const PixelRows& image, unsigned maxColors, Rgb8* palette, ColourSet* colours = nullptr);

// The distinct colours of an image that has few of them, each with a value
// (their pixel counts while the palette is chosen, then their entries), so
// that a mapping looks each pixel up once its colours are mapped.
class ColourSet {
 public:
  // Empty until ExactColors or AdaptivePalette fills it.
  bool filled() const { return static_cast<bool>(slots_); }
  // Whether each colour's value is already its entry in the palette made
  // with it: the nearest in squared distance, ties to the lowest index, as
  // NearestColor finds it. Otherwise the values are to be set by a search.
  bool HoldsEntries() const { return filled() && holdsEntries_; }
  // Each colour in turn: fn(r, g, b, value&).
  template <class Fn>
  void ForEach(Fn fn) {
    for (std::size_t slot = 0; slot < slotCount_; ++slot) {
      const std::uint32_t key = slots_[slot].key;
      if (key != 0) fn(key >> 16 & 0xFF, key >> 8 & 0xFF, key & 0xFF, slots_[slot].value);
    }
  }
  // The value of a colour of the set (r, g, b each 0..255).
  std::uint32_t ValueOf(std::uint32_t r, std::uint32_t g, std::uint32_t b) const { return slots_[Find(r, g, b)].value; }
  // The same for the colour r << 16 | g << 8 | b.
  std::uint32_t ValueOf(std::uint32_t rgb) const { return slots_[FindKey(rgb | kPresent)].value; }

 private:
  friend struct ColourSetBuilder;
  static constexpr std::uint32_t kPresent = 1u << 24;
  // A colour as the table holds it, and where its search starts in a table
  // of 2^(32 - shift) slots.
  static std::uint32_t KeyOf(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return r << 16 | g << 8 | b | kPresent; }
  static std::size_t SlotFor(std::uint32_t key, unsigned shift) { return (key * 2654435761u) >> shift; }
  std::size_t SlotOf(std::uint32_t key) const { return SlotFor(key, shift_); }
  // The slot of a colour of the set.
  std::size_t Find(std::uint32_t r, std::uint32_t g, std::uint32_t b) const { return FindKey(KeyOf(r, g, b)); }
  std::size_t FindKey(std::uint32_t key) const {
    std::size_t slot = SlotOf(key);
    while (slots_[slot].key != key) slot = (slot + 1) & (slotCount_ - 1);
    return slot;
  }
  // The slot where a colour not in the set goes (the table has a free one).
  std::size_t FreeSlotFor(std::uint32_t key) const {
    std::size_t slot = SlotOf(key);
    while (slots_[slot].key != 0) slot = (slot + 1) & (slotCount_ - 1);
    return slot;
  }
  // An empty table of `slots` slots (a power of two, at least 2); false
  // without memory.
  bool Make(std::size_t slots) {
    slotCount_ = slots;
    shift_ = 32 - static_cast<unsigned>(__builtin_ctzll(slots));
    return slots_.Reset(slots, true);
  }
  // Back to empty (an array of no elements may still hold an address).
  void Clear() {
    platform::HeapArray<Slot> none;
    slots_.swap(none);
    slotCount_ = 0;
    holdsEntries_ = false;
  }

  // A colour and its value side by side: one line of memory for a lookup.
  struct Slot {
    std::uint32_t key;  // colour | kPresent, 0 for a free slot
    std::uint32_t value;
  };
  platform::HeapArray<Slot> slots_;
  std::size_t slotCount_ = 0;  // a power of two
  unsigned shift_ = 0;
  bool holdsEntries_ = false;
};

// An adaptive palette of at most `maxColors` (2..256) entries: a variance-
// minimising split of the colour cube, refined by weighted k-means passes.
// An image of at most 32,768 distinct colours is split and refined on those
// colours themselves; one of more, by Wu's method on a 32-level histogram a
// channel, refined over the histogram's cells. An image of more than 16,384
// but at most 32,768 colours starts from the histogram's palette, and its
// last passes run over the image's own colours. Returns the count, or 0 when
// there is no memory. Without `refined` the split's boxes are the palette,
// as they are before the k-means passes. When the image has few colours and
// `colours` is given, it is left holding them, with their entries when the
// palette is refined (else with their pixel counts).
unsigned AdaptivePalette(const PixelRows& image, unsigned maxColors, Rgb8* palette, bool refined = true,
                         ColourSet* colours = nullptr);

}  // namespace dibload::dib
