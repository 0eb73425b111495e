// The quantiser's error diffusion with its searches sixteen candidates at a
// time in AVX-512 registers, for processors that have them (asked at run
// time); the same pictures as the walk of quantize.cpp, which chooses
// between the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dib/color_search.h"

namespace dibload::dib {

// Whether the processor runs the wide walk (and it has not been turned off
// with SetWideDiffusion).
bool WideDiffusionAvailable();

// Turns the wide walk off (or back on), so that the portable walk can be
// compared with it on a processor that has both.
void SetWideDiffusion(bool on);

// The most bands that the wide walk takes at once.
constexpr unsigned kMostWideBands = 8;

// A row of each of `bands` bands (1..kMostWideBands) diffused, as
// quantize.cpp's walk does it (its buffers, laid out alike).
void DiffuseRowsWide(unsigned bands, NearestColor& nearest, const std::uint32_t* pixels,
                     const std::uint32_t* colours, const std::uint8_t* contrast, const std::int16_t* current,
                     std::int16_t* below, std::uint8_t* indices, std::uint32_t width, std::size_t span, bool forward);

// The wide search alone, for each colour 0xRRGGBB of `keys` (the nearest
// entry, into `found`): the whole palette in registers when it has 16 entries
// or fewer, the lookup's cells otherwise. False (nothing done) where the wide
// walk is not available. For tests, against a search of the whole palette.
bool SearchWide(NearestColor& nearest, const std::uint32_t* keys, std::size_t count, std::uint8_t* found);

}  // namespace dibload::dib
