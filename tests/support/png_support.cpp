/*
 * Makes PNGs in memory and decodes PNGs with libpng into the colours that a test can compare with.
 * MakePng drives libpng's writer from a spec, and its output grows a byte vector through
 * WriteMemory. DecodeWithLibpng drives the reader, fed by ReadMemory through a cursor, and turns
 * the rows into 0xRRGGBB pixels. Errors inside libpng come back as a long jump through Fail, so
 * both functions set their jump point before any reading or writing and return an empty result
 * from it. The chunk functions lay out bytes by hand, without libpng's checks.
 */
#include "tests/support/png_support.h"

#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>

namespace dibload::test {
namespace {

struct Reading {
  const Bytes* bytes;
  std::size_t at = 0;
};

// libpng wants exactly `count` bytes or an error. png_error does not return, so a short file never
// reaches the copy, and the cursor moves only after a full read.
void ReadMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* r = static_cast<Reading*>(png_get_io_ptr(png));
  if (r->at + count > r->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, r->bytes->data() + r->at, count);
  r->at += count;
}

void WriteMemory(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

void Quiet(png_structp, png_const_charp) {}
// An error function must not return to libpng. The jump lands in the setjmp of the function that
// made the struct, with the value 1, and the message is dropped.
void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Samples per pixel. The default covers grey and palette images, where a pixel is one level or one
// index.
int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

}  // namespace

Bytes MakePng(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
  png_infop info = png_create_info_struct(png);
  // Every row needs its own buffer until png_write_image has returned, because an interlaced write
  // goes over the whole picture once per pass.
  std::vector<Bytes> rows(static_cast<std::size_t>(spec.height));
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, WriteMemory, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height), spec.bitDepth,
               spec.colorType, spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  for (std::uint32_t c : spec.palette) {
    // The casts keep the low byte of each shift: 0x102030 gives red 0x10, green 0x20, blue 0x30.
    palette.push_back({png_byte(c >> 16), png_byte(c >> 8), png_byte(c)});
  }
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (spec.backgroundGrey) {
    png_color_16 background{};
    background.gray = *spec.backgroundGrey;
    png_set_bKGD(png, info, &background);
  }
  if (spec.gamma != 0) png_set_gAMA(png, info, spec.gamma);
  // png_color_16 has separate fields for grey and for colour, and libpng reads those that suit the
  // image type, so the colour bit of the type decides which are filled.
  const auto colourOf = [&spec](const std::array<std::uint16_t, 3>& c) {
    png_color_16 colour{};
    if ((spec.colorType & PNG_COLOR_MASK_COLOR) != 0) {
      colour.red = c[0];
      colour.green = c[1];
      colour.blue = c[2];
    } else {
      colour.gray = c[0];
    }
    return colour;
  };
  if (spec.backgroundColour) {
    png_color_16 background = colourOf(*spec.backgroundColour);
    png_set_bKGD(png, info, &background);
  }
  if (spec.transparentColour) {
    png_color_16 transparent = colourOf(*spec.transparentColour);
    png_set_tRNS(png, info, nullptr, 0, &transparent);
  }
  if (spec.significantBits != 0) {
    png_color_8 bits{};
    bits.red = bits.green = bits.blue = bits.gray = bits.alpha = static_cast<png_byte>(spec.significantBits);
    png_set_sBIT(png, info, &bits);
  }
  // Writes the header and the chunks set above. They have to precede the image data, so a new
  // png_set call belongs before this line.
  png_write_info(png, info);
  const int channels = Channels(spec.colorType);
  // Rounds up to whole bytes: five grey pixels of 2 bits are 10 bits, and (10 + 7) / 8 gives 2
  // bytes.
  const std::size_t rowBytes = (std::size_t(spec.width) * channels * spec.bitDepth + 7) / 8;
  for (int y = 0; y < spec.height; ++y) {
    Bytes& row = rows[static_cast<std::size_t>(y)];
    // Must start at zero, since packed samples are ORed in below; unused bits at the row's end
    // stay zero too.
    row.assign(rowBytes, 0);
    for (int x = 0; x < spec.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const unsigned v = spec.sample(x, y, c);
        const std::size_t bit = (std::size_t(x) * channels + c) * spec.bitDepth;
        if (spec.bitDepth == 16) {
          // PNG stores 16-bit samples high byte first: 0x1234 becomes 0x12, 0x34.
          row[bit / 8] = std::uint8_t(v >> 8);
          row[bit / 8 + 1] = std::uint8_t(v);
        } else {
          // The leftmost sample takes the highest bits. At depth 2, pixel 1 of a grey row has bit
          // 2, so the shift is 8 - 2 - 2 = 4 and a 3 becomes 0x30. At depth 8 the shift is 0. The
          // value must fit the depth, or it spills into its neighbour's bits.
          row[bit / 8] |= std::uint8_t(v << (8 - spec.bitDepth - bit % 8));
        }
      }
    }
    pointers.push_back(row.data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An error at any point, even after some rows have been read, gives a default result with ok
// false, so a partial image is not handed out.
PngOracle DecodeWithLibpng(const Bytes& file) {
  PngOracle result;
  Reading reading{&file};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Quiet);
  png_infop info = png_create_info_struct(png);
  std::vector<Bytes> rows;
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return {};
  }
  png_set_read_fn(png, &reading, ReadMemory);
  png_read_info(png, info);
  // These describe the file as stored and choose the transforms. The depth and channels fetched
  // after the read describe the rows as delivered: a 16-bit file has bitDepth 16 here but depth 8
  // there.
  const int colorType = png_get_color_type(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0;
  double gamma = 0;
  const bool hasGamma = png_get_gAMA(png, info, &gamma) != 0;
  png_color_16p background = nullptr;
  const bool hasBackground = png_get_bKGD(png, info, &background) != 0;
  // A file gamma of 1/2.2 on a 2.2 display changes nothing: libpng does no
  // correction within its threshold.
  const bool gammaApplies = hasGamma && std::abs(gamma * 2.2 - 1.0) >= PNG_GAMMA_THRESHOLD;
  result.plain = !gammaApplies && !hasBackground && !alpha && png_get_valid(png, info, PNG_INFO_tRNS) == 0;

  // Only 2-bit samples are spread to one a byte. Depths 1 and 4 stay packed, which is why the
  // sampling below still has to shift and mask.
  if (bitDepth == 2) png_set_packing(png);
  if (hasGamma) png_set_gamma(png, PNG_DEFAULT_sRGB, gamma);
  if (bitDepth == 16) png_set_strip_16(png);
  // A bKGD colour goes first: an image with both it and alpha is laid over the file's colour, not
  // over the grey.
  if (hasBackground) {
    png_set_background(png, background, PNG_BACKGROUND_GAMMA_FILE, bitDepth == 16 ? 1 : 0, 1.0);
  } else if (alpha) {
    png_color_16 grey{};
    grey.red = grey.green = grey.blue = 128;
    grey.gray = 16;
    png_set_background(png, &grey, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  }
  png_set_interlace_handling(png);
  // All transforms and the interlace handling must be requested before this call. It makes the row
  // size, depth and channel count match the transformed rows, and the buffers are sized from that.
  png_read_update_info(png, info);
  const int width = static_cast<int>(png_get_image_width(png, info));
  const int height = static_cast<int>(png_get_image_height(png, info));
  rows.assign(static_cast<std::size_t>(height), Bytes(png_get_rowbytes(png, info)));
  for (auto& row : rows) pointers.push_back(row.data());
  png_read_image(png, pointers.data());
  png_read_end(png, nullptr);

  const int depth = png_get_bit_depth(png, info);
  const int channels = png_get_channels(png, info);
  png_colorp palette = nullptr;
  int entries = 0;
  // The palette pointer leads into libpng's own data, so the pixels must be made before the read
  // struct is destroyed.
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_get_PLTE(png, info, &palette, &entries);
  result.image = {width, height, {}};
  for (int y = 0; y < height; ++y) {
    const Bytes& row = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < width; ++x) {
      const auto sample = [&](int c) {
        // The reverse of the packing in MakePng. At depth 4, pixel 1 has bit 4, so the shift is 0
        // and the mask 15 picks the low half of the byte.
        const std::size_t bit = (std::size_t(x) * channels + c) * depth;
        return depth == 8 ? unsigned{row[bit / 8]} : unsigned(row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
      };
      std::uint32_t colour = 0;
      if (colorType == PNG_COLOR_TYPE_PALETTE) {
        const unsigned index = sample(0);
        colour = int(index) < entries ? std::uint32_t{palette[index].red} << 16 | palette[index].green << 8 | palette[index].blue
                                      : 0x808080;
      } else if (channels <= 2) {
        // Packed 2-bit samples come one a byte, still 0 to 3.
        const int greyBits = bitDepth < 8 ? bitDepth : 8;
        // Scales by the file's depth, not the delivered one: a 2-bit level of 2 gives 2 * 255 / 3
        // = 170, or 0xAA. Stripped 16-bit samples count as 8 bits and stay as they are.
        const unsigned grey = sample(0) * 255 / ((1u << greyBits) - 1);
        colour = grey * 0x010101;
      } else {
        colour = sample(0) << 16 | sample(1) << 8 | sample(2);
      }
      result.image.pixels.push_back(colour);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  result.ok = true;
  return result;
}

// `type` must have at least four characters; just those are copied. Empty data makes a chunk of 12
// bytes.
Bytes PngChunk(const char* type, const Bytes& data, std::optional<std::uint32_t> declaredLength) {
  Bytes chunk;
  const std::uint32_t length = declaredLength.value_or(static_cast<std::uint32_t>(data.size()));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(length >> shift));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // Skips the length field, which a PNG CRC does not cover, so a false declared length still comes
  // with a matching CRC.
  const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(crc >> shift));
  return chunk;
}

// Gives 13 bytes, the numbers high byte first, with zeros for the compression and filter methods.
// Nothing is checked, so sizes of 0 and impossible depths go through.
Bytes IhdrData(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, bool interlaced) {
  Bytes data;
  for (std::uint32_t value : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(std::uint8_t(value >> shift));
  }
  data.insert(data.end(), {std::uint8_t(bitDepth), std::uint8_t(colorType), 0, 0, std::uint8_t(interlaced ? 1 : 0)});
  return data;
}

// Chunks are joined as given: the caller supplies their order and the closing IEND.
Bytes PngOfChunks(std::initializer_list<Bytes> chunks) {
  Bytes png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  for (const Bytes& chunk : chunks) png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

// Starts after the 8-byte signature and returns the first match. Each step adds the data length
// plus 12 for length, type and CRC, so an IHDR at 8 with 13 bytes leads to 33. A length that runs
// past the end stops the search, and CRCs are not checked.
std::optional<std::size_t> FindChunk(const Bytes& png, const char* type) {
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at;
    at += 12 + std::size_t{length};
  }
  return std::nullopt;
}

}  // namespace dibload::test
