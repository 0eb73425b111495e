#include "readers/image_facts.h"

// jpeglib.h wants size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "dib/dib_block.h"
#include "platform/dib_formats.h"
#include "readers/bmp_reader.h"
#include "readers/gif_reader.h"
#include "readers/image_format.h"
#include "readers/input_source.h"
#include "readers/jpeg_reader.h"
#include "readers/picture_bound.h"
#include "readers/png_reader.h"

namespace dibload::readers {
namespace {

using platform::Le16;

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// ---- BMP: the reader's own header rules --------------------------------

short BmpFacts(InputSource& input, DibloadImageFacts* f) {
  BmpHeaderFacts bmp;
  const short code = ReadBmpHeaders(input, &bmp);
  if (code != DIBLOAD_OK) return code;
  f->width = bmp.width;
  f->height = bmp.height;
  f->bitsPerPixel = bmp.deliveredBits;
  f->colorCount = bmp.deliveredColors;
  return DIBLOAD_OK;
}

// ---- PNG: the chunks up to the first IDAT, hopped over -----------------

// What the PNG reader makes of a colour type and bit depth: colour as 24
// bits; grey with alpha as 8; 2-bit samples unpacked to 8 bits and 16-bit
// ones cut to 8; the others at their depth, with a table of the depth's size.
void PngDelivery(int colorType, int bitDepth, DibloadImageFacts* f) {
  if (colorType == 2 || colorType == 6) {
    f->bitsPerPixel = 24;
  } else if (colorType == 4 || bitDepth == 2 || bitDepth == 16) {
    f->bitsPerPixel = 8;
  } else {
    f->bitsPerPixel = static_cast<short>(bitDepth);
  }
  f->colorCount = f->bitsPerPixel == 24 ? 0u : 1u << f->bitsPerPixel;
}

bool ValidPngDepth(int colorType, int bitDepth) {
  switch (colorType) {
    case 0: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
    case 3: return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
    case 2: case 4: case 6: return bitDepth == 8 || bitDepth == 16;
    default: return false;
  }
}

short PngFacts(InputSource& input, DibloadImageFacts* f) {
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::uint8_t head[8 + 8 + 13];
  const std::size_t got = input.Read(head, sizeof head);
  if (got < 8 || std::memcmp(head, kSignature, 8) != 0) return DIBLOAD_E_PNG_NOT_PNG;
  if (got < sizeof head) return DIBLOAD_E_PNG_TRUNCATED;
  if (Be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return DIBLOAD_E_PNG_CORRUPT;
  const std::uint8_t* ihdr = head + 16;
  const std::uint32_t width = Be32(ihdr), height = Be32(ihdr + 4);
  const int bitDepth = ihdr[8], colorType = ihdr[9];
  if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu || !ValidPngDepth(colorType, bitDepth) ||
      ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] > 1) {
    return DIBLOAD_E_PNG_CORRUPT;
  }
  f->width = width;
  f->height = height;
  f->interlaced = ihdr[12] == 1 ? 1 : 0;
  f->transparent = colorType == 4 || colorType == 6 ? 1 : 0;
  PngDelivery(colorType, bitDepth, f);
  // The reader's own bound, so that the facts refuse what a load refuses.
  static constexpr unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const auto stride = dib::RowStride(width, static_cast<unsigned>(f->bitsPerPixel));
  if (!PngPictureFits(width, height, kChannels[colorType] * static_cast<unsigned>(bitDepth), f->interlaced != 0,
                      input.KnownRemaining()) ||
      !stride || *stride > kMaxPngStride) {
    return DIBLOAD_E_PNG_TOO_LARGE;
  }
  // The chunks before the image data: only their lengths and types are read.
  if (input.Skip(4) != 4) return DIBLOAD_E_PNG_TRUNCATED;  // IHDR's CRC
  bool palette = false;
  for (;;) {
    std::uint8_t chunk[8];
    if (input.Read(chunk, 8) != 8) return DIBLOAD_E_PNG_TRUNCATED;
    const std::uint32_t length = Be32(chunk);
    if (length > 0x7FFFFFFFu) return DIBLOAD_E_PNG_CORRUPT;
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0) break;
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) return DIBLOAD_E_PNG_CORRUPT;
    if (std::memcmp(chunk + 4, "PLTE", 4) == 0) palette = true;
    if (std::memcmp(chunk + 4, "tRNS", 4) == 0) f->transparent = 1;
    if (input.Skip(std::uint64_t{length} + 4) != std::uint64_t{length} + 4) return DIBLOAD_E_PNG_TRUNCATED;
  }
  if (colorType == 3 && !palette) return DIBLOAD_E_PNG_CORRUPT;
  return DIBLOAD_OK;
}

// ---- JPEG: libjpeg's own header read -----------------------------------

constexpr unsigned kExifMarker = JPEG_APP0 + 1;
constexpr unsigned kExifMarkerBytes = 0xFFFF;

struct JpegErrors {
  jpeg_error_mgr library;
  std::jmp_buf back;
};

[[noreturn]] void OnJpegError(j_common_ptr decoder) {
  std::longjmp(reinterpret_cast<JpegErrors*>(decoder->err)->back, 1);
}
void JpegSilently(j_common_ptr) {}
void JpegNoMessage(j_common_ptr, int) {}

// Kept outside the frame that arms the error return; destroyed by its owner.
struct JpegHeaderRead {
  jpeg_decompress_struct decoder{};
  JpegErrors errors{};
  bool created = false;
  JpegHeaderRead() = default;
  JpegHeaderRead(const JpegHeaderRead&) = delete;
  JpegHeaderRead& operator=(const JpegHeaderRead&) = delete;
  ~JpegHeaderRead() {
    if (created) jpeg_destroy_decompress(&decoder);
  }
};

short ReadJpegHeader(JpegHeaderRead& r, InputSource& input, short scale, DibloadImageFacts* f) {
  if (setjmp(r.errors.back) != 0) {
    const int code = r.errors.library.msg_code;
    return code == 1 ? short{DIBLOAD_E_DECODER} : static_cast<short>(code);
  }
  jpeg_create_decompress(&r.decoder);
  r.created = true;
  SetJpegSource(&r.decoder, &input);
  const std::optional<std::uint64_t> inputBytes = input.KnownRemaining();
  jpeg_save_markers(&r.decoder, kExifMarker, kExifMarkerBytes);
  jpeg_read_header(&r.decoder, TRUE);

  const J_COLOR_SPACE stored = r.decoder.jpeg_color_space;
  f->jpegColorSpace = stored >= JCS_GRAYSCALE && stored <= JCS_YCCK ? static_cast<short>(stored) : short{0};
  f->interlaced = r.decoder.progressive_mode ? 1 : 0;
  const J_COLOR_SPACE given = r.decoder.out_color_space;
  f->bitsPerPixel = given == JCS_RGB || given == JCS_CMYK ? 24 : 8;
  f->colorCount = f->bitsPerPixel == 24 ? 0 : 256;
  for (jpeg_saved_marker_ptr m = r.decoder.marker_list; m != nullptr; m = m->next) {
    if (m->marker != kExifMarker) continue;
    f->orientation = ExifOrientation(m->data, m->data_length);
    if (f->orientation != 0) break;
  }
  // The size as the reader asks the library for it.
  r.decoder.out_color_space = f->bitsPerPixel == 24 ? (given == JCS_CMYK ? JCS_CMYK : JCS_EXT_BGR) : JCS_GRAYSCALE;
  r.decoder.scale_num = 1;
  r.decoder.scale_denom = static_cast<unsigned>(std::max<short>(scale, 1));
  jpeg_calc_output_dimensions(&r.decoder);
  f->width = r.decoder.output_width;
  f->height = r.decoder.output_height;
  // The reader's own bound, so that the facts refuse what a load refuses.
  if (!JpegPictureFits(r.decoder, JpegDataAfterHeader(r.decoder, input, inputBytes))) return DIBLOAD_E_JPEG_TOO_LARGE;
  return DIBLOAD_OK;
}

short JpegFacts(InputSource& input, short scale, DibloadImageFacts* f) {
  JpegHeaderRead r;
  r.decoder.err = jpeg_std_error(&r.errors.library);
  r.errors.library.error_exit = OnJpegError;
  r.errors.library.output_message = JpegSilently;
  r.errors.library.emit_message = JpegNoMessage;
  return ReadJpegHeader(r, input, scale, f);
}

// ---- GIF: the blocks, hopped over ---------------------------------------

// Passes over a run of sub-blocks up to its terminator; the bytes passed
// over are added to *bytes. False when the input ends first. Each block is
// read rather than skipped: a file's stream then reads ahead in its own
// buffer instead of seeking (and refilling) for every 255 bytes.
bool HopSubBlocks(InputSource& input, std::uint64_t* bytes) {
  std::uint8_t scratch[255];
  for (;;) {
    const int n = input.GetByte();
    if (n < 0) return false;
    if (n == 0) return true;
    if (input.Read(scratch, static_cast<std::size_t>(n)) != static_cast<std::size_t>(n)) return false;
    if (bytes != nullptr) *bytes += static_cast<std::uint64_t>(n);
  }
}

// The loads refuse a canvas beyond what its data could ever fill (and beyond
// 16 Mi pixels), as well as one beyond the absolute bound.
constexpr std::uint64_t kGifFloorPixels = 16ull << 20;

short GifFacts(InputSource& input, DibloadImageFacts* f) {
  std::uint8_t header[13];
  if (input.Read(header, 6) != 6 || std::memcmp(header, "GIF", 3) != 0) return DIBLOAD_E_GIF_NOT_GIF;
  if (input.Read(header + 6, 7) != 7) return DIBLOAD_E_GIF_NO_IMAGE;
  const std::uint32_t screenWidth = Le16(header + 6), screenHeight = Le16(header + 8);
  const unsigned globalEntries = header[10] & 0x80 ? 2u << (header[10] & 7) : 0u;
  if (input.Skip(3 * globalEntries) != 3 * globalEntries) return DIBLOAD_E_GIF_NO_IMAGE;

  LONG images = 0;
  bool broken = false;
  std::uint64_t firstData = 0;
  bool transparentBefore = false;
  for (bool ended = false; !ended;) {
    const int block = input.GetByte();
    if (block < 0) {
      broken = true;
      break;
    }
    switch (block) {
      case 0x3B:
        ended = true;
        break;
      case 0x21: {
        const int label = input.GetByte();
        if (label < 0) {
          broken = true;
          break;
        }
        if (label == 0xF9 && images == 0) {
          std::uint8_t control[256] = {};
          const int size = input.GetByte();
          if (size < 0 || input.Read(control, static_cast<std::size_t>(size)) != static_cast<std::size_t>(size)) {
            broken = true;
            break;
          }
          transparentBefore = size >= 4 && (control[0] & 1) != 0;
          if (size == 0) break;  // that byte was the terminator
        }
        if (!HopSubBlocks(input, nullptr)) broken = true;
        break;
      }
      case 0x2C: {
        std::uint8_t d[9];
        if (input.Read(d, 9) != 9) {
          broken = true;
          break;
        }
        const unsigned localEntries = d[8] & 0x80 ? 2u << (d[8] & 7) : 0u;
        if (input.Skip(3 * localEntries) != 3 * localEntries) {
          if (images == 0) return DIBLOAD_E_GIF_CORRUPT;
          broken = true;
          break;
        }
        const int minimumCodeSize = input.GetByte();
        if (images == 0) {
          const std::uint32_t left = Le16(d), top = Le16(d + 2), width = Le16(d + 4), height = Le16(d + 6);
          if (minimumCodeSize < 2 || minimumCodeSize > 8 || width == 0 || height == 0) return DIBLOAD_E_GIF_CORRUPT;
          f->width = std::max(screenWidth, left + width);
          f->height = std::max(screenHeight, top + height);
          const unsigned entries = localEntries > 0    ? localEntries
                                   : globalEntries > 0 ? globalEntries
                                                       : 1u << minimumCodeSize;
          f->bitsPerPixel = static_cast<short>(entries <= 2 ? 1 : entries <= 16 ? 4 : 8);
          f->colorCount = entries;
          f->interlaced = d[8] & 0x40 ? 1 : 0;
          f->transparent = transparentBefore ? 1 : 0;
          if (!WithinAbsoluteBound(f->width, f->height)) return DIBLOAD_E_GIF_TOO_LARGE;
        }
        ++images;
        if (minimumCodeSize < 0 || !HopSubBlocks(input, images == 1 ? &firstData : nullptr)) broken = true;
        break;
      }
      default:
        break;  // a stray byte, passed over as the decoder does
    }
    if (broken) break;
  }
  if (images == 0) return DIBLOAD_E_GIF_NO_IMAGE;
  const std::uint64_t pixels = std::uint64_t{f->width} * f->height;
  if (pixels > std::max<std::uint64_t>(kGifFloorPixels, kLzwPixelsPerByte * (firstData + 1))) {
    return DIBLOAD_E_GIF_TOO_LARGE;
  }
  f->imageCount = broken ? -1 : images;
  return DIBLOAD_OK;
}

}  // namespace

short ExifOrientation(const unsigned char* payload, std::size_t length) {
  // "Exif\0\0", then a TIFF header: byte order, 42, the first IFD's offset.
  if (payload == nullptr || length < 14 || std::memcmp(payload, "Exif\0\0", 6) != 0) return 0;
  const unsigned char* tiff = payload + 6;
  const std::size_t size = length - 6;
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 0;
  auto u16 = [&](std::size_t at) -> unsigned {
    return little ? unsigned(tiff[at]) | unsigned(tiff[at + 1]) << 8 : unsigned(tiff[at]) << 8 | unsigned(tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                  : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
  };
  if (u16(2) != 42) return 0;
  const std::uint32_t ifd = u32(4);
  if (ifd > size || size - ifd < 2) return 0;
  const unsigned entries = u16(ifd);
  for (unsigned i = 0; i < entries; ++i) {
    const std::uint64_t at = std::uint64_t{ifd} + 2 + 12ull * i;
    if (at + 12 > size) return 0;
    const auto entry = static_cast<std::size_t>(at);
    if (u16(entry) != 0x0112) continue;
    // A SHORT, one of it, stored in the entry itself.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 0;
    const unsigned value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<short>(value) : short{0};
  }
  return 0;
}

short ReadFacts(const char* fileName, const void* buffer, DWORD bufferLength, short scale, DibloadImageFacts* facts) {
  const DWORD size = facts->size;
  *facts = DibloadImageFacts{};
  facts->size = size;
  facts->imageCount = 1;
  short code = DIBLOAD_OK;
  InputSource input(fileName, buffer, bufferLength, &code);
  if (code != DIBLOAD_OK) return code;
  // A pipe holds its first bytes, so that they can be read again; what
  // follows is read from the stream as the headers need it.
  if (!input.KnownLength() && !input.Length(DIBLOAD_SIGNATURE_BYTES)) return DIBLOAD_E_NO_WORK_MEMORY;
  unsigned char head[DIBLOAD_SIGNATURE_BYTES] = {};
  const ImageFormat format = FormatOf(head, input.Read(head, sizeof head));
  if (format == ImageFormat::kUnknown) return DIBLOAD_E_UNKNOWN_FORMAT;
  if (!input.SeekFromStart(0)) return DIBLOAD_E_CANNOT_OPEN;
  facts->format = static_cast<short>(format);
  switch (format) {
    case ImageFormat::kBmp: return BmpFacts(input, facts);
    case ImageFormat::kPng: return PngFacts(input, facts);
    case ImageFormat::kJpeg: return JpegFacts(input, scale, facts);
    case ImageFormat::kGif: return GifFacts(input, facts);
    case ImageFormat::kUnknown: break;
  }
  return DIBLOAD_E_UNKNOWN_FORMAT;
}

}  // namespace dibload::readers
