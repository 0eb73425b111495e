#include "readers/png_reader.h"

#include <png.h>

#include <algorithm>
#include <cstring>

#include "dib/dib_block.h"
#include "platform/dib_formats.h"
#include "platform/heap.h"
#include "readers/input_source.h"
#include "readers/picture_bound.h"
#include "readers/png_samples.h"
#include "readers/progress_scale.h"
#include "report/show_error.h"

namespace dibload::readers {
namespace {

constexpr png_alloc_size_t kMaxPngChunkBytes = 16u << 20;
// Nothing the decoder needs for itself comes near this; a chunk length that
// asks for more (the decoder believes it before its bytes arrive, even after
// deciding to skip the chunk) is taken as damaged data.
constexpr png_alloc_size_t kMaxDecoderAllocation = 64u << 20;
// The ancillary chunks (texts, unknown chunks) that the decoder keeps: its
// own default, said here, so that a stream of tiny chunks cannot grow them
// without bound.
constexpr png_uint_32 kMaxKeptChunks = 1000;

// Everything the decoding needs, in one record outside the frame that arms
// the decoder's error return: that frame and the decoder's own hold nothing
// that needs cleaning up when the return jumps out of them. The record's
// owner releases what it names, on every path.
struct PngRead {
  InputSource* input = nullptr;
  // The caller's memory, when the input is there: read from here directly,
  // for the decoder reads a few bytes at a time (a colour table entry by
  // entry) and each read through the input source costs more than its copy.
  const std::uint8_t* memory = nullptr;
  std::size_t memoryLeft = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  short code = 0;               // the decoder's load code, set before it jumps back
  // Why the decoder may be about to fail, each noted where it happens and
  // read only by the failure that follows: the header was beyond the
  // picture bound (the decoder warns, then fails on the header), and the
  // last allocation asked was refused as absurd (a failure for memory right
  // after it is damaged data, not a lack of memory).
  bool beyondLimits = false;
  bool lastAllocationRefused = false;
  dib::NewBlock image;          // allocated once the header is read
  // One row of the decoder's samples, when the reader finishes them itself.
  platform::HeapArray<std::uint8_t> samples;
  short sourceBits = 0;

  PngRead() = default;
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
  ~PngRead() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

// The decoder's messages that tell a stream which is no PNG at all.
bool IsSignatureMessage(png_const_charp message) {
  return std::strstr(message, "Not a PNG file") != nullptr || std::strstr(message, "ASCII conversion") != nullptr;
}

bool IsMemoryMessage(png_const_charp message) {
  return std::strstr(message, "emory") != nullptr;  // "Out of Memory", "Insufficient memory", ...
}

void OnError(png_structp png, png_const_charp message) {
  auto* read = static_cast<PngRead*>(png_get_error_ptr(png));
  if (read->code == 0) {
    read->code = read->beyondLimits           ? DIBLOAD_E_PNG_TOO_LARGE
                 : IsSignatureMessage(message) ? DIBLOAD_E_PNG_NOT_PNG
                 : IsMemoryMessage(message)    ? (read->lastAllocationRefused ? DIBLOAD_E_PNG_CORRUPT
                                                                              : DIBLOAD_E_NO_WORK_MEMORY)
                                               : DIBLOAD_E_PNG_CORRUPT;
  }
  png_longjmp(png, 1);
}

// A library prints nothing; the decoder's warning that the header passes
// the user limits (the picture bound, given to it) comes before its failure
// on the header.
void OnWarning(png_structp png, png_const_charp message) {
  if (std::strstr(message, "exceeds user limit") != nullptr) {
    static_cast<PngRead*>(png_get_error_ptr(png))->beyondLimits = true;
  }
}

png_voidp Allocate(png_structp png, png_alloc_size_t bytes) {
  const bool refused = bytes > kMaxDecoderAllocation;
  if (auto* read = static_cast<PngRead*>(png_get_mem_ptr(png)); read != nullptr) read->lastAllocationRefused = refused;
  return refused ? nullptr : platform::HeapAllocate(bytes);
}
void Release(png_structp, png_voidp memory) { platform::HeapRelease(memory); }

// The decoder's input: a read that cannot deliver every byte asked for ends
// the decoding as a truncated stream.
void ReadFromSource(png_structp png, png_bytep destination, png_size_t count) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (read->input->Read(destination, count) != count) {
    if (read->code == 0) read->code = DIBLOAD_E_PNG_TRUNCATED;
    png_error(png, "truncated");
  }
}

void ReadFromMemory(png_structp png, png_bytep destination, png_size_t count) {
  auto* read = static_cast<PngRead*>(png_get_io_ptr(png));
  if (count > read->memoryLeft) {
    if (read->code == 0) read->code = DIBLOAD_E_PNG_TRUNCATED;
    png_error(png, "truncated");
  }
  std::memcpy(destination, read->memory, count);
  read->memory += count;
  read->memoryLeft -= count;
}

// The bytes of filtered rows that the image data must inflate to: a filter
// byte and the packed samples of every row, of every pass of an interlaced
// image (a pass without columns or rows has none).
std::uint64_t FilteredBytes(std::uint32_t width, std::uint32_t height, unsigned pixelBits, bool interlaced) {
  const auto rows = [pixelBits](std::uint64_t columns, std::uint64_t count) {
    return columns == 0 || count == 0 ? 0 : ((columns * pixelBits + 7) / 8 + 1) * count;
  };
  if (!interlaced) return rows(width, height);
  std::uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) total += rows(PNG_PASS_COLS(width, pass), PNG_PASS_ROWS(height, pass));
  return total;
}

// The gamma correction for a display of 2.2 of the images whose rows or
// colour table take it through one table of 8-bit values (a palette, grey
// of up to 8 bits, 8-bit colour without alpha), made by the reader rather
// than by the decoder, which builds its table again for every file: the
// decoder's own arithmetic (png_samples.h), so that every value comes out
// as the decoder makes it, the table kept between files.
// What the correction makes of every byte of a row of samples as the reader
// delivers them: 8 bits as they are, 4 bits two to a byte, 2 bits unpacked
// to a byte each; each sample corrected at its value scaled to 8 bits, its
// top bits kept.
void RowByteMap(const std::uint8_t* table, int bitDepth, std::uint8_t* map) {
  for (int b = 0; b < 256; ++b) {
    if (bitDepth == 8) {
      map[b] = table[b];
    } else if (bitDepth == 4) {
      map[b] = static_cast<std::uint8_t>((table[(b >> 4) * 17] & 0xF0) | table[(b & 15) * 17] >> 4);
    } else {  // 2 bits, unpacked: only 0 to 3 occur
      map[b] = static_cast<std::uint8_t>(table[(b & 3) * 85] >> 6);
    }
  }
}

// The pixels of one row of interlace pass `pass` (as the decoder delivers
// it: that pass's pixels side by side, at `bits` a pixel) into their places
// in a row of `width`, whose other pixels, and the bits that pad its last
// byte, are left as they are (zero until a pass places them).
void PlacePassPixels(const std::uint8_t* pass, std::uint8_t* row, std::uint32_t width, unsigned bits, int passIndex) {
  const std::uint32_t first = PNG_PASS_START_COL(passIndex), step = PNG_PASS_COL_OFFSET(passIndex);
  const std::uint32_t count = PNG_PASS_COLS(width, passIndex);
  if (step == 1) {
    const std::size_t whole = std::size_t{width} * bits / 8;
    std::memcpy(row, pass, whole);
    if (const unsigned rest = (width * bits) % 8; rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
      row[whole] = static_cast<std::uint8_t>((row[whole] & ~mask) | (pass[whole] & mask));
    }
    return;
  }
  switch (bits) {
    case 24:
      for (std::uint32_t i = 0, x = first; i < count; ++i, x += step) std::memcpy(row + 3 * std::size_t{x}, pass + 3 * std::size_t{i}, 3);
      break;
    case 8:
      for (std::uint32_t i = 0, x = first; i < count; ++i, x += step) row[x] = pass[i];
      break;
    case 4:
      for (std::uint32_t i = 0, x = first; i < count; ++i, x += step) {
        const unsigned nibble = (pass[i / 2] >> (i % 2 != 0 ? 0 : 4)) & 15u;
        row[x / 2] = static_cast<std::uint8_t>((row[x / 2] & (x % 2 != 0 ? 0xF0 : 0x0F)) | nibble << (x % 2 != 0 ? 0 : 4));
      }
      break;
    default:  // 1
      for (std::uint32_t i = 0, x = first; i < count; ++i, x += step) {
        const unsigned bit = (pass[i / 8] >> (7 - i % 8)) & 1u;
        const unsigned at = 7 - x % 8;
        row[x / 8] = static_cast<std::uint8_t>((row[x / 8] & ~(1u << at)) | bit << at);
      }
      break;
  }
}

// What a kind of PNG becomes; the table of what each kind becomes, row by row.
struct Plan {
  bool packing = false, expand = false, bgr = false, strip16 = false;
  bool backgroundAlways = false;  // an alpha channel (or an expanded palette) must be composited
  bool colour = false;            // delivered as 24-bit colour
  bool grey = false;
  std::uint32_t colourCount = 0;  // biClrImportant
};

Plan PlanFor(int colorType, int bitDepth, int paletteEntries) {
  Plan p;
  p.strip16 = bitDepth == 16;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      p.grey = true;
      p.packing = bitDepth == 2;
      p.backgroundAlways = colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
      p.colourCount = bitDepth >= 8 ? 256u : 1u << bitDepth;
      break;
    case PNG_COLOR_TYPE_PALETTE:
      if (paletteEntries > 256) {
        p.expand = p.bgr = p.colour = p.backgroundAlways = true;
        p.packing = bitDepth == 2;
        p.colourCount = bitDepth == 2 ? 256 : 0;
      } else {
        p.packing = bitDepth == 2;
        p.colourCount = bitDepth == 2 ? 256u : static_cast<std::uint32_t>(paletteEntries);
      }
      break;
    default:  // RGB and RGB with alpha
      p.bgr = p.colour = true;
      p.backgroundAlways = colorType == PNG_COLOR_TYPE_RGB_ALPHA;
      break;
  }
  return p;
}

void WriteColourTable(const PngRead& r, const Plan& plan, std::uint32_t tableSize, std::uint32_t colourCount,
                      const std::uint8_t* gamma) {
  std::uint8_t* table = r.image.data() + dib::kHeaderSize;
  for (std::uint32_t i = 0; i < tableSize; ++i) std::memset(table + 4 * i, 128, 3);  // mid-grey, reserved 0
  if (plan.grey) {
    const std::uint32_t step = colourCount == 2 ? 255 : 256 / (colourCount - 1);
    for (std::uint32_t i = 0; i < colourCount; ++i) std::memset(table + 4 * i, static_cast<int>((i * step) & 0xFF), 3);
    return;
  }
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(r.png, r.info, &palette, &entries) == 0) entries = 0;
  const std::uint32_t kept = std::min<std::uint32_t>({colourCount, static_cast<std::uint32_t>(entries), tableSize});
  for (std::uint32_t i = 0; i < kept; ++i) {
    table[4 * i] = gamma != nullptr ? gamma[palette[i].blue] : palette[i].blue;
    table[4 * i + 1] = gamma != nullptr ? gamma[palette[i].green] : palette[i].green;
    table[4 * i + 2] = gamma != nullptr ? gamma[palette[i].red] : palette[i].red;
  }
}

// The decoding, from the header to the end of the stream. The decoder's
// error return lands here; every failure becomes a code in r.code.
short Decode(PngRead& r, short targetBits, short* continueFlag, ProgressCallback progress) {
  if (setjmp(png_jmpbuf(r.png)) != 0) return r.code < 0 ? r.code : short{DIBLOAD_E_DECODER};
  png_set_read_fn(r.png, &r, r.memory != nullptr ? ReadFromMemory : ReadFromSource);
  // An ancillary chunk may not make the decoder allocate more than this
  // (its length is believed before its bytes arrive); a larger one is
  // skipped with a warning. The image data is streamed and not limited.
  png_set_chunk_malloc_max(r.png, kMaxPngChunkBytes);
  png_set_chunk_cache_max(r.png, kMaxKeptChunks);
  // The picture bound's sides, so that the decoder refuses a header beyond
  // them as too large (its own limit, a million, would come first and look
  // like damage).
  png_set_user_limits(r.png, kMaxPictureSide, kMaxPictureSide);
  png_read_info(r.png, r.info);

  // The bound of every picture, from the header alone and before anything
  // of the picture's size is allocated: the absolute limit, and what the
  // data left after the header can inflate to (when its length is known).
  {
    const std::uint32_t width = png_get_image_width(r.png, r.info);
    const std::uint32_t height = png_get_image_height(r.png, r.info);
    const unsigned pixelBits = unsigned{png_get_channels(r.png, r.info)} * png_get_bit_depth(r.png, r.info);
    const bool interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
    const std::optional<std::uint64_t> remaining =
        r.memory != nullptr ? std::optional<std::uint64_t>{r.memoryLeft} : r.input->KnownRemaining();
    if (!PngPictureFits(width, height, pixelBits, interlaced, remaining)) return DIBLOAD_E_PNG_TOO_LARGE;
  }

  const int colorType = png_get_color_type(r.png, r.info);
  const int bitDepth = png_get_bit_depth(r.png, r.info);
  png_colorp palette = nullptr;
  int paletteEntries = 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(r.png, r.info, &palette, &paletteEntries) == 0) {
    paletteEntries = 0;
  }
  const Plan plan = PlanFor(colorType, bitDepth, paletteEntries);
  // A display of gamma 2.2: a file gamma of 1/2.2 then changes nothing. A
  // palette, grey of up to 8 bits or 8-bit colour, with nothing to
  // composite, takes it through the reader's table (the colour table, or the
  // rows once read); 16-bit samples and alpha channels through the reader's
  // finishing of the decoder's plain rows (png_samples.h); everything else
  // through the decoder.
  double fileGamma = 0;
  png_color_16p fileBackground = nullptr;
  const bool hasBackground = png_get_bKGD(r.png, r.info, &fileBackground) != 0;
  const bool hasGamma = png_get_gAMA(r.png, r.info, &fileGamma) != 0;
  const bool interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
  const bool ownGamma = !hasBackground && ((colorType == PNG_COLOR_TYPE_PALETTE && !plan.expand) ||
                                           (colorType == PNG_COLOR_TYPE_GRAY && bitDepth <= 8) ||
                                           (colorType == PNG_COLOR_TYPE_RGB && bitDepth == 8));
  const bool finish = FinishesSamples(colorType, bitDepth, hasGamma);
  std::optional<SampleFinisher> finisher;
  if (finish) {
    png_color_8p significant = nullptr;
    unsigned significantBits = 0;
    if (png_get_sBIT(r.png, r.info, &significant) != 0) {
      significantBits = (colorType & PNG_COLOR_MASK_COLOR) != 0
                            ? std::max({significant->red, significant->green, significant->blue})
                            : significant->gray;
    }
    const auto colourOf = [](const png_color_16& c) { return FileColour{c.red, c.green, c.blue, c.gray}; };
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_color_16p transparentColour = nullptr;
    const bool hasTransparent = png_get_tRNS(r.png, r.info, &alphas, &alphaCount, &transparentColour) != 0 &&
                                transparentColour != nullptr;
    const FileColour background = hasBackground ? colourOf(*fileBackground) : FileColour{};
    const FileColour transparent = hasTransparent ? colourOf(*transparentColour) : FileColour{};
    finisher.emplace(SampleLayout{png_get_channels(r.png, r.info), bitDepth}, FixedGamma(fileGamma), significantBits,
                     hasBackground ? &background : nullptr, hasTransparent ? &transparent : nullptr);
  }
  const std::uint8_t* gamma = hasGamma && ownGamma ? DisplayTable8(FixedGamma(fileGamma)) : nullptr;
  // Rows that take the reader's correction: each as it is read, unless
  // interlaced (then once every pass has placed its samples); 8-bit colour
  // turned to blue-green-red in the same step.
  const bool correctsRows = gamma != nullptr && colorType != PNG_COLOR_TYPE_PALETTE && bitDepth != 1;
  const bool correctsEachRow = correctsRows && !interlaced;
  const bool swapsOwnRows = correctsEachRow && colorType == PNG_COLOR_TYPE_RGB;
  if (plan.packing) png_set_packing(r.png);
  if (plan.expand) png_set_expand(r.png);
  if (plan.bgr && !finish && !swapsOwnRows) png_set_bgr(r.png);
  if (hasGamma && !ownGamma && !finish) png_set_gamma(r.png, PNG_DEFAULT_sRGB, fileGamma);
  if (plan.strip16 && !finish) png_set_strip_16(r.png);
  if (finish) {
    // Nothing more asked of the decoder: the reader finishes the samples.
  } else if (hasBackground) {
    // bKGD is a colour of the file, in the file's own format.
    png_set_background(r.png, fileBackground, PNG_BACKGROUND_GAMMA_FILE, plan.expand || plan.strip16 ? 1 : 0, 1.0);
  } else if (plan.backgroundAlways) {
    // The fallback is a colour of the display, given in the 8-bit scale that
    // the rows end in (need-expand 0): 16-bit images too come out on 128.
    png_color_16 fallback{};
    fallback.index = static_cast<png_byte>(std::max<std::uint32_t>(plan.colourCount, 1) - 1);
    fallback.red = fallback.green = fallback.blue = 128;
    fallback.gray = 16;
    png_set_background(r.png, &fallback, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
  }
  // The passes of an interlaced image: the decoder places the pixels of
  // samples that the reader finishes (into its full-width row); otherwise
  // it delivers each pass's rows as they are and the reader places their
  // pixels in the block's rows.
  const bool placesPasses = interlaced && !finish;
  const int passes = !interlaced ? 1 : placesPasses ? 7 : png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);

  const std::uint32_t width = png_get_image_width(r.png, r.info);
  const std::uint32_t height = png_get_image_height(r.png, r.info);
  const std::size_t decodedBytes = png_get_rowbytes(r.png, r.info);
  const unsigned depth = plan.colour ? 24u : finish ? 8u : png_get_bit_depth(r.png, r.info);
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return DIBLOAD_E_DECODER;
  const auto stride = dib::RowStride(width, depth);
  if (!stride || *stride > kMaxPngStride) return DIBLOAD_E_PNG_TOO_LARGE;
  // The bytes of a row as the block holds it.
  const std::size_t rowBytes = finish ? std::size_t{width} * (depth / 8) : decodedBytes;
  if (rowBytes > *stride) return DIBLOAD_E_DECODER;
  if (finish && decodedBytes != finisher->SampleRowBytes(width)) return DIBLOAD_E_DECODER;
  if ((finish || placesPasses) && !r.samples.Reset(decodedBytes)) return DIBLOAD_E_NO_WORK_MEMORY;
  const std::uint32_t tableSize = depth == 24 ? 0u : 1u << depth;
  const std::uint32_t colourCount = std::min(plan.colourCount, tableSize);
  r.sourceBits = static_cast<short>(depth);

  const auto size = dib::CheckedSize(*stride, height, dib::kHeaderSize + 4 * tableSize);
  if (!size || !r.image.Allocate(*size)) return DIBLOAD_E_NO_IMAGE_MEMORY;
  std::uint8_t* header = r.image.data();
  dib::WriteHeader(header, dib::MakeHeader(width, height, depth, *stride, 0, 0, tableSize, colourCount));
  if (depth != 24) {
    WriteColourTable(r, plan, tableSize, colourCount, colorType == PNG_COLOR_TYPE_PALETTE ? gamma : nullptr);
  }

  // Every row visit of every pass, top row first; each pass adds its pixels
  // to what the earlier ones placed in the row.
  std::uint8_t* pixels = header + dib::kHeaderSize + 4 * tableSize;
  // Samples are corrected once every pass has placed them (rows not reached
  // are 0, which the correction keeps); a palette's are in its colour table,
  // and 1-bit grey takes no correction.
  std::uint8_t map[256];
  if (correctsRows) RowByteMap(gamma, bitDepth, map);
  const auto correctRow = [&](std::uint8_t* row) {
    if (swapsOwnRows) {
      for (std::size_t x = 0; x + 2 < rowBytes; x += 3) {
        const std::uint8_t red = row[x];
        row[x] = map[row[x + 2]];
        row[x + 1] = map[row[x + 1]];
        row[x + 2] = map[red];
      }
    } else {
      for (std::size_t x = 0; x < rowBytes; ++x) row[x] = map[row[x]];
    }
  };
  const auto correctRows = [&] {
    if (!correctsRows || correctsEachRow) return;
    for (std::uint32_t y = 0; y < height; ++y) correctRow(pixels + std::size_t{y} * *stride);
  };
  const std::uint64_t total = std::uint64_t{height} * static_cast<unsigned>(passes);
  const bool whole = ReadingIsWholeScale(static_cast<short>(depth), targetBits);
  const std::uint16_t step = static_cast<std::uint16_t>(std::max<std::uint64_t>((whole ? total : 3 * total) / 25, 1));
  std::uint64_t visits = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) {
      ++visits;
      if (progress != nullptr && (height - y) % step == 0) {
        *continueFlag = progress(ReadingPercent(visits, total, static_cast<short>(depth), targetBits));
        if (*continueFlag == 0) {
          correctRows();
          return DIBLOAD_OK;
        }
      }
      // Straight into the block's row. A pass of an interlaced image places
      // only its own pixels and leaves the earlier passes' in place: the
      // decoder's row of that pass's pixels (a row of a pass without
      // pixels is not in the stream), or, for samples that the reader
      // finishes, the decoder's full-width row in which it wrote only them.
      std::uint8_t* row = pixels + std::size_t{height - 1 - y} * *stride;
      if (placesPasses) {
        if (PNG_PASS_COLS(width, pass) != 0 && PNG_PASS_ROWS(height, pass) != 0 && PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
          png_read_row(r.png, r.samples.get(), nullptr);
          PlacePassPixels(r.samples.get(), row, width, depth, pass);
        }
      } else if (finish) {
        png_read_row(r.png, r.samples.get(), nullptr);
        if (!interlaced) {
          finisher->FinishRow(r.samples.get(), width, row);
        } else if (PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
          finisher->FinishRow(r.samples.get(), width, row, PNG_PASS_START_COL(pass), PNG_PASS_COL_OFFSET(pass));
        }
      } else {
        png_read_row(r.png, row, nullptr);
        if (correctsEachRow) correctRow(row);
      }
    }
  }
  correctRows();
  if (*continueFlag == 1) png_read_end(r.png, nullptr);
  return DIBLOAD_OK;
}

}  // namespace

short ReadPngImage(const char* fileName, const void* buffer, DWORD bufferLength, short showErrors, short* sourceBits,
                   void** dibOut, short targetBits, short* continueFlag, ProgressCallback progress) {
  short code = DIBLOAD_OK;
  InputSource input(fileName, buffer, bufferLength, &code);
  if (code != DIBLOAD_OK) return ShowAndReturn(code, showErrors);
  PngRead r;
  r.input = &input;
  if (buffer != nullptr) {
    r.memory = static_cast<const std::uint8_t*>(buffer);
    r.memoryLeft = bufferLength;
  }
  r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r, OnError, OnWarning, &r, Allocate, Release);
  if (r.png == nullptr) return ShowAndReturn(DIBLOAD_E_NO_WORK_MEMORY, showErrors);
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return ShowAndReturn(DIBLOAD_E_NO_WORK_MEMORY, showErrors);
  code = Decode(r, targetBits, continueFlag, progress);
  if (code != DIBLOAD_OK) return ShowAndReturn(code, showErrors);
  *sourceBits = r.sourceBits;
  *dibOut = r.image.ReleaseLocked();
  return DIBLOAD_OK;
}

bool PngPictureFits(std::uint32_t width, std::uint32_t height, unsigned pixelBits, bool interlaced,
                    std::optional<std::uint64_t> dataBytes) {
  return WithinPictureBound(width, height) &&
         DataCanMake(FilteredBytes(width, height, pixelBits, interlaced), dataBytes, kDeflateBytesPerByte,
                     kDeflateBytesPerByte);
}

}  // namespace dibload::readers
