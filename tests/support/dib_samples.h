// Packed DIBs of every form that CreateDIBitmap takes, made the same way on
// every system: the stand-in's decode of each is held against the real
// system's (tests/windows/dll_test.cpp against tests/stand_in_dibs.cpp).
#pragma once

#include <dibload/platform.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace dibload::samples {

struct Sample {
  std::string name;
  std::vector<std::uint8_t> info;    // header (and masks and colour table)
  std::vector<std::uint8_t> pixels;
};

inline void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

inline std::vector<std::uint8_t> Header(int width, int height, unsigned bits, std::uint32_t compression,
                                        std::uint32_t sizeImage, std::uint32_t colours) {
  std::vector<std::uint8_t> h;
  Put32(h, 40);
  Put32(h, std::uint32_t(width));
  Put32(h, std::uint32_t(height));
  Put16(h, 1);
  Put16(h, bits);
  Put32(h, compression);
  Put32(h, sizeImage);
  Put32(h, 2835);
  Put32(h, 2835);
  Put32(h, colours);
  Put32(h, 0);
  return h;
}

inline std::vector<Sample> Samples() {
  std::vector<Sample> out;
  std::uint32_t seed = 12345;
  const auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  const auto table = [&](std::vector<std::uint8_t>& info, unsigned n) {
    for (unsigned i = 0; i < n; ++i) info.insert(info.end(), {std::uint8_t(next()), std::uint8_t(next()), std::uint8_t(next()), 0});
  };
  const int width = 13, height = 7;
  for (unsigned bits : {1u, 4u, 8u, 16u, 24u, 32u}) {
    const std::uint32_t stride = (width * bits + 31) / 32 * 4;
    Sample s{"rgb" + std::to_string(bits), Header(width, height, bits, 0, stride * height, 0), {}};
    if (bits <= 8) table(s.info, 1u << bits);
    for (std::uint32_t i = 0; i < stride * height; ++i) s.pixels.push_back(std::uint8_t(next()));
    out.push_back(s);
  }
  {  // top-down 24 bits
    Sample s{"rgb24-topdown", Header(width, -height, 24, 0, 0, 0), {}};
    for (int i = 0; i < 40 * height; ++i) s.pixels.push_back(std::uint8_t(next()));
    out.push_back(s);
  }
  for (unsigned bits : {16u, 32u}) {  // bit fields
    const std::uint32_t stride = (width * bits + 31) / 32 * 4;
    Sample s{"bitfields" + std::to_string(bits), Header(width, height, bits, 3, stride * height, 0), {}};
    if (bits == 16) {
      for (std::uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) Put32(s.info, m);
    } else {
      for (std::uint32_t m : {0x00FF0000u, 0x0000FF00u, 0x000000FFu}) Put32(s.info, m);
    }
    for (std::uint32_t i = 0; i < stride * height; ++i) s.pixels.push_back(std::uint8_t(next()));
    out.push_back(s);
  }
  {  // RLE8: runs, an absolute run, end of line, a delta, end of bitmap
    std::vector<std::uint8_t> rle = {5, 1, 0, 4, 7, 8, 9, 10, 3, 2, 0, 0, 13, 3, 0, 0, 0, 2, 2, 1, 4, 5, 0, 0, 2, 9, 0, 1};
    Sample s{"rle8", Header(width, height, 8, 1, std::uint32_t(rle.size()), 16), rle};
    table(s.info, 16);
    out.push_back(s);
  }
  {  // RLE4
    std::vector<std::uint8_t> rle = {5, 0x12, 0, 4, 0x34, 0x56, 0, 0, 13, 0x77, 0, 1};
    Sample s{"rle4", Header(width, height, 4, 2, std::uint32_t(rle.size()), 16), rle};
    table(s.info, 16);
    out.push_back(s);
  }
  return out;
}

// FNV-1a of bytes.
inline std::uint32_t Hash(const std::uint8_t* bytes, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

// What the platform's CreateDIBitmap makes of a sample, read back with
// GetDIBits at 24 and 32 bits: one line, the sample's name, then for each
// depth the rows delivered and a hash of them (the fourth byte of a 32-bit
// pixel, no colour, counted as 0).
inline std::string Decoded(HDC dc, const Sample& s) {
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(s.info.data());
  HBITMAP bitmap = CreateDIBitmap(dc, header, CBM_INIT, s.pixels.data(),
                                  reinterpret_cast<const BITMAPINFO*>(s.info.data()), DIB_RGB_COLORS);
  std::ostringstream line;
  line << s.name;
  for (WORD bits : {WORD{24}, WORD{32}}) {
    const int width = 13, height = 7;
    std::vector<std::uint8_t> rows(std::size_t((width * bits + 31) / 32 * 4) * height);
    BITMAPINFO info{};
    info.bmiHeader = {40, width, height, 1, bits, BI_RGB, 0, 0, 0, 0, 0};
    const int lines = bitmap != nullptr ? GetDIBits(dc, bitmap, 0, height, rows.data(), &info, DIB_RGB_COLORS) : 0;
    if (bits == 32) {
      for (std::size_t i = 3; i < rows.size(); i += 4) rows[i] = 0;
    }
    line << '\t' << lines << '\t' << Hash(rows.data(), rows.size());
  }
  DeleteObject(bitmap);
  return line.str();
}

}  // namespace dibload::samples
