// The quantiser's mapping, diffused or not, with its searches sixteen
// candidates at a time in AVX-512 registers, for processors that have them
// (asked at run time); the same pictures as quantize.cpp's own walk and
// look-ups, between which it chooses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dib/color_search.h"

namespace dibload::dib {

// Whether the processor runs the wide mapping (and it has not been turned
// off with SetWideMapping).
bool WideMappingAvailable();

// Turns the wide mapping off (or back on), so that the portable one can be
// compared with it on a processor that has both.
void SetWideMapping(bool on);

// Turns the wide kernels' use of AVX512_VNNI's multiply-adds off (or back
// on; they are used where the processor has them), so that both ways can be
// compared with the portable mapping.
void SetWideDotProducts(bool on);

// The bands that the wide walk takes at once, every 16-bit lane of an
// AVX-512 register: eight bands of four lanes (blue, green, red, zero).
constexpr unsigned kWideBands = 8;

// A row of each of the first `active` bands (1..kWideBands) diffused as
// quantize.cpp's walk does it, with every band's arithmetic in the lanes of
// one register and the searches of the bands side by side. For each of the
// kWideBands bands (those past `active` all zeros, of the same length):
// `rows` its row of 24-bit pixels (blue, green, red), `contrasts` its
// channels' contrasts (as RowContrast gives them, one byte more readable at
// the end). `current` and `below` are the errors, a column's kWideBands
// bands side by side, four 16-bit lanes a pixel, with a column of margin at
// each end (`below` is written whole, margins included). The indices are
// written a band's row after the other, `width` apart. `colours` are the
// palette's entries as 0x00RRGGBB, all 256 readable.
void DiffuseBandsWide(unsigned active, NearestColor& nearest, const std::uint32_t* colours,
                      const std::uint8_t* const* rows, const std::uint8_t* const* contrasts,
                      const std::int16_t* current, std::int16_t* below, std::uint8_t* indices, std::uint32_t width,
                      bool forward);

// Each of a row of `width` 24-bit pixels (blue, green, red) its nearest
// entry, into `indices` (a byte each), several pixels' searches at once.
void MapRowWide(NearestColor& nearest, const std::uint8_t* pixels, std::uint32_t width, std::uint8_t* indices);

// The wide search alone, for each colour 0xRRGGBB of `keys` (the nearest
// entry, into `found`): the whole palette in registers when it has 16 entries
// or fewer, the lookup's cells otherwise. False (nothing done) where the wide
// walk is not available. For tests, against a search of the whole palette.
bool SearchWide(NearestColor& nearest, const std::uint32_t* keys, std::size_t count, std::uint8_t* found);

}  // namespace dibload::dib
