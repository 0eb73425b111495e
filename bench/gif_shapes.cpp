// TGif beside giflib on the shapes of GIF that take other roads through a
// decoder than the common picture: the GIFs are made here, from a bundled
// photograph scaled up and reduced by the library's quantiser with error
// diffusion (so that the LZW table fills as often as in a photographic GIF),
// and encoded with giflib:
//
//   common       256 colours, the image the whole screen, width a multiple of 4
//   transparent  the same with a transparent index (the most used one)
//   interlaced   the same, interlaced
//   odd width    the same, one column narrower (rows padded in the DIB)
//   16 colours   reduced to 16 colours: a 4-bit DIB
//
// Each is decoded from memory `rounds` times by TGif (into the finished block,
// as a GIF load runs it) and by giflib (its rows into a new bottom-up buffer of
// padded 8-bit rows, interlaced rows at their places), the two interleaved in
// every round; the medians and giflib's time over TGif's are printed. giflib's
// rows are its floor: it neither packs 4-bit rows nor gives transparent pixels
// the background.
//
//   gif_shapes PHOTO.png [rounds] [--write DIR]
//
// --write DIR also writes the five GIFs there (for `dibload bench`).
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "giflib_floor.h"
#include "readers/gif_reader.h"
#include "readers/input_source.h"

namespace {

constexpr std::uint32_t kWidth = 3000, kHeight = 2000;

struct Indexed {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // top row first, one byte a pixel
  std::vector<GifColorType> colours;
};

// The photograph scaled to kWidth x kHeight (bilinear), as an unlocked
// 24-bit DibBlock.
HGLOBAL ScaledPhoto(const char* path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) return nullptr;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return nullptr;
  const std::uint32_t stride = (kWidth * 3 + 3) / 4 * 4;
  HGLOBAL block = GlobalAlloc(GHND, 40 + std::size_t{stride} * kHeight);
  auto* dib = static_cast<std::uint8_t*>(GlobalLock(block));
  if (dib == nullptr) return nullptr;
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = kWidth;
  header.biHeight = kHeight;
  header.biPlanes = 1;
  header.biBitCount = 24;
  std::memcpy(dib, &header, sizeof header);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    const double sy = (y + 0.5) * image.height / kHeight - 0.5;
    const auto y0 = static_cast<std::uint32_t>(std::max(0.0, sy));
    const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
    const double fy = std::max(0.0, sy - y0);
    std::uint8_t* row = dib + 40 + std::size_t{kHeight - 1 - y} * stride;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const double sx = (x + 0.5) * image.width / kWidth - 0.5;
      const auto x0 = static_cast<std::uint32_t>(std::max(0.0, sx));
      const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
      const double fx = std::max(0.0, sx - x0);
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](std::uint32_t xx, std::uint32_t yy) {
          return rgb[(std::size_t{yy} * image.width + xx) * 3 + c];
        };
        const double v =
            (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        row[3 * x + (2 - c)] = static_cast<std::uint8_t>(v + 0.5);
      }
    }
  }
  GlobalUnlock(block);
  return block;
}

// The photograph reduced by the library to `bits` (4 or 8), diffused.
bool Reduce(HGLOBAL photo, short bits, Indexed* out) {
  HGLOBAL reduced = nullptr;
  if (ConvertDib(photo, &reduced, 24, bits, 1, 0, nullptr) != DIBLOAD_OK || reduced == nullptr) return false;
  const auto* dib = static_cast<const std::uint8_t*>(GlobalLock(reduced));
  BITMAPINFOHEADER header;
  std::memcpy(&header, dib, sizeof header);
  const std::uint32_t entries = header.biClrUsed != 0 ? header.biClrUsed : 1u << bits;
  out->width = static_cast<std::uint32_t>(header.biWidth);
  out->height = static_cast<std::uint32_t>(header.biHeight);
  out->colours.assign(std::size_t{1} << bits, GifColorType{0, 0, 0});
  for (std::uint32_t i = 0; i < entries && i < out->colours.size(); ++i) {
    out->colours[i] = {dib[40 + 4 * i + 2], dib[40 + 4 * i + 1], dib[40 + 4 * i]};
  }
  const std::uint32_t stride = (out->width * bits + 31) / 32 * 4;
  const std::uint8_t* pixels = dib + 40 + 4 * entries;
  out->pixels.resize(std::size_t{out->width} * out->height);
  for (std::uint32_t y = 0; y < out->height; ++y) {
    const std::uint8_t* row = pixels + std::size_t{out->height - 1 - y} * stride;
    for (std::uint32_t x = 0; x < out->width; ++x) {
      out->pixels[std::size_t{y} * out->width + x] =
          bits == 8 ? row[x] : static_cast<std::uint8_t>(x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4);
    }
  }
  GlobalUnlock(reduced);
  GlobalFree(reduced);
  return true;
}

int Append(GifFileType* gif, const GifByteType* bytes, int count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + count);
  return count;
}

// The image's rows in the order the stream holds them.
std::vector<std::uint32_t> RowOrder(std::uint32_t height, bool interlaced) {
  std::vector<std::uint32_t> order;
  if (!interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  static const std::uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
  }
  return order;
}

std::vector<std::uint8_t> EncodeGif(const Indexed& image, std::uint32_t width, int transparent, bool interlaced) {
  std::vector<std::uint8_t> bytes;
  int error = 0;
  GifFileType* gif = EGifOpen(&bytes, Append, &error);
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(image.colours.size()), image.colours.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(image.height), 8, 0, map);
  if (transparent >= 0) {
    const GifByteType control[4] = {1, 0, 0, static_cast<GifByteType>(transparent)};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
  }
  EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(image.height), interlaced, nullptr);
  std::vector<GifPixelType> line(width);
  for (const std::uint32_t y : RowOrder(image.height, interlaced)) {
    std::memcpy(line.data(), image.pixels.data() + std::size_t{y} * image.width, width);
    EGifPutLine(gif, line.data(), static_cast<int>(width));
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return bytes;
}

// TGif from memory to the finished block, as a GIF load runs it.
bool DecodeTGif(const std::vector<std::uint8_t>& file) {
  short result = 0;
  dibload::readers::InputSource source(nullptr, file.data(), static_cast<DWORD>(file.size()), &result);
  if (result != DIBLOAD_OK) return false;
  TGif* gif = new (std::nothrow) TGif(source.FileStream(), source.MemoryAccess(), 8, nullptr, 0);
  HGLOBAL handle = gif != nullptr ? gif->Decode() : nullptr;
  delete gif;
  if (handle == nullptr) return false;
  GlobalFree(handle);
  return true;
}

volatile unsigned char sink = 0;

// giflib's rows into a new bottom-up buffer of padded 8-bit rows.
bool DecodeGiflib(const std::vector<std::uint8_t>& file) {
  return giflib_floor::DecodeFirstImage(file, [](GifFileType* gif) {
    const auto width = static_cast<std::uint32_t>(gif->Image.Width);
    const auto height = static_cast<std::uint32_t>(gif->Image.Height);
    const std::size_t stride = (std::size_t{width} + 3) / 4 * 4;
    auto* pixels = static_cast<unsigned char*>(std::calloc(stride * height, 1));
    if (pixels == nullptr) return false;
    for (const std::uint32_t y : RowOrder(height, gif->Image.Interlace)) {
      DGifGetLine(gif, pixels + (height - 1 - y) * stride, static_cast<int>(width));
    }
    sink = static_cast<unsigned char>(sink ^ pixels[0]);
    std::free(pixels);
    return true;
  });
}

template <class Decode>
double Milliseconds(const std::vector<std::uint8_t>& file, Decode decode) {
  const auto start = std::chrono::steady_clock::now();
  if (!decode(file)) {
    std::fprintf(stderr, "gif_shapes: a decode failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int MostUsedIndex(const Indexed& image) {
  std::vector<std::size_t> counts(256);
  for (const std::uint8_t p : image.pixels) ++counts[p];
  return static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gif_shapes PHOTO.png [rounds] [--write DIR]\n");
    return 2;
  }
  int rounds = 11;
  std::string writeTo;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write") == 0 && i + 1 < argc) {
      writeTo = argv[++i];
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  HGLOBAL photo = ScaledPhoto(argv[1]);
  Indexed colours256, colours16;
  if (photo == nullptr || !Reduce(photo, 8, &colours256) || !Reduce(photo, 4, &colours16)) {
    std::fprintf(stderr, "gif_shapes: cannot make the images from %s\n", argv[1]);
    return 1;
  }
  GlobalFree(photo);
  struct Shape {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  const Shape shapes[] = {
      {"common", EncodeGif(colours256, kWidth, -1, false)},
      {"transparent", EncodeGif(colours256, kWidth, MostUsedIndex(colours256), false)},
      {"interlaced", EncodeGif(colours256, kWidth, -1, true)},
      {"odd_width", EncodeGif(colours256, kWidth - 1, -1, false)},
      {"16_colours", EncodeGif(colours16, kWidth, -1, false)},
  };
  std::printf("%-12s %6s %10s %10s %7s\n", "shape", "KiB", "TGif ms", "giflib ms", "ratio");
  for (const Shape& shape : shapes) {
    if (!writeTo.empty()) {
      std::ofstream(writeTo + "/" + shape.name + ".gif", std::ios::binary)
          .write(reinterpret_cast<const char*>(shape.file.data()), static_cast<std::streamsize>(shape.file.size()));
    }
    std::vector<double> ours, theirs;
    Milliseconds(shape.file, DecodeTGif);  // warm up both
    Milliseconds(shape.file, DecodeGiflib);
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(Milliseconds(shape.file, DecodeTGif));
      theirs.push_back(Milliseconds(shape.file, DecodeGiflib));
    }
    const double a = Median(ours), b = Median(theirs);
    std::printf("%-12s %6zu %10.3f %10.3f %6.2fx\n", shape.name, shape.file.size() / 1024, a, b, b / a);
  }
  return 0;
}
