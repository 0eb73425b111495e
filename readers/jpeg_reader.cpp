#include "readers/jpeg_reader.h"

// jpeglib.h wants size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "dib/dib_block.h"
#include "platform/dib_formats.h"
#include "platform/heap.h"
#include "readers/input_source.h"
#include "readers/picture_bound.h"
#include "readers/progress_scale.h"
#include "report/show_error.h"

namespace dibload::readers {
namespace {

constexpr std::size_t kSourceBufferBytes = 64 * 1024;

// What the decoder holds besides the coefficients of a picture held whole:
// its tables and a few rows of samples per component (context rows, the
// upsampler's), counted generously per sample of a row.
constexpr std::uint64_t kDecoderTablesBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kDecoderBytesPerRowSample = 256;

// Where the decoding is: the library's failures and warnings mean different
// things in each.
enum class Stage {
  kHeader,     // reading the header: the input may not end here
  kAbsorbing,  // a file of several scans read whole before its first row
  kRows,       // the row loop (a single scan is decoded here)
  kFinishing,  // every row has been delivered; the rest is the file's tail
};

// The library's error record, with the way back to the reader. The library
// jumps from inside its own frames (and the data source's) to the reader's
// frame that armed it; none of them holds anything that needs cleaning up.
struct JpegErrors {
  jpeg_error_mgr library;
  std::jmp_buf back;
  short showErrors;
  Stage stage;
};

bool OutOfMemory(int code) { return code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE; }

[[noreturn]] void OnError(j_common_ptr decoder) {
  auto* errors = reinterpret_cast<JpegErrors*>(decoder->err);
  // A failure in the file's tail ends a read that is complete, and memory is
  // the reader's own code: neither gets the library's box.
  const bool shown = errors->stage != Stage::kFinishing && !OutOfMemory(errors->library.msg_code);
  if (shown && errors->showErrors == 1) {
    char text[JMSG_LENGTH_MAX];
    errors->library.format_message(decoder, text);
    ShowLibraryMessage(text, errors->showErrors);
  }
  std::longjmp(errors->back, 1);
}

void Silently(j_common_ptr) {}  // warnings and traces: a library prints nothing

// The data source over the reader's input.
struct Source {
  jpeg_source_mgr library;
  InputSource* input;
  std::uint8_t* buffer;
  std::size_t bufferBytes;
  bool mayLend;  // the header has been read: an end marker may be lent
  bool lent;     // the input is exhausted and an end-of-image marker was lent
};

void InitSource(j_decompress_ptr) {}

// At the end of the input the library is lent one end-of-image marker, so
// that a file whose data is whole but whose own marker is missing (a common
// cut) still loads, and so that the scans of a file cut short end where its
// data ends. It is lent only where a marker may stand: never in the header
// (a header cut short is the input's end, not an image without data) and
// never inside a marker segment, whose bytes it would become. Whatever the
// library needs beyond it, the input ended before the library had it: that
// ends the decoding through the error exit, with the library's code for a
// premature end, rather than with rows made up of nothing.
boolean FillInputBuffer(j_decompress_ptr decoder) {
  auto* source = reinterpret_cast<Source*>(decoder->src);
  const std::size_t got = source->lent ? 0 : source->input->Read(source->buffer, source->bufferBytes);
  if (got == 0) {
    if (source->lent || !source->mayLend || decoder->unread_marker != 0) ERREXIT(decoder, JERR_INPUT_EOF);
    static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
    source->lent = true;
    source->library.next_input_byte = kEndOfImage;
    source->library.bytes_in_buffer = 2;
    return TRUE;
  }
  source->library.next_input_byte = source->buffer;
  source->library.bytes_in_buffer = got;
  return TRUE;
}

// The library's warning that a scan's data stopped short at a marker (the
// rest of the scan it makes up of zeros). In a single scan that is the end
// of the picture's data: the rows read so far are what there is, unless the
// marker is a restart marker that the library resynchronises on. In a file
// of several scans the later scans only add detail: once the first scan is
// whole, the picture is whole at the detail its complete scans give, as the
// library makes it when it meets the end of the data. The first scan cut
// short by the end of the data leaves no picture.
void OnHitMarker(j_decompress_ptr decoder, Stage stage) {
  const int marker = decoder->unread_marker;
  if (stage == Stage::kAbsorbing) {
    if (marker == JPEG_EOI && decoder->input_scan_number <= 1) ERREXIT(decoder, JERR_INPUT_EOF);
    return;
  }
  const bool restart = marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7 && decoder->restart_interval != 0;
  if (stage == Stage::kRows && !restart) ERREXIT(decoder, JERR_INPUT_EOF);
}

void OnMessage(j_common_ptr decoder, int level) {
  if (level >= 0) return;  // traces
  const auto* errors = reinterpret_cast<const JpegErrors*>(decoder->err);
  if (decoder->err->msg_code == JWRN_HIT_MARKER && decoder->is_decompressor) {
    OnHitMarker(reinterpret_cast<j_decompress_ptr>(decoder), errors->stage);
  }
}

void SkipInputData(j_decompress_ptr decoder, long count) {
  auto* source = reinterpret_cast<Source*>(decoder->src);
  if (count <= 0) return;
  const auto wanted = static_cast<std::size_t>(count);
  if (wanted <= source->library.bytes_in_buffer) {
    source->library.next_input_byte += wanted;
    source->library.bytes_in_buffer -= wanted;
    return;
  }
  const std::size_t beyond = wanted - source->library.bytes_in_buffer;
  source->library.bytes_in_buffer = 0;
  // Short of the end of the input, the next fill finds nothing and says so.
  source->input->Skip(beyond);
}

void TermSource(j_decompress_ptr) {}

// What the decoding makes and needs, kept outside the frame that arms the
// library's error exit (its owner releases the block unless handed over).
struct JpegRead {
  jpeg_decompress_struct decoder{};
  JpegErrors errors{};
  bool created = false;
  platform::HeapArray<std::uint8_t> sourceBuffer;
  platform::HeapArray<std::uint8_t> readAhead;  // a stream's data held for the bound
  dib::NewBlock image;  // allocated once decoding has started
  short isColor = 1;
  std::uint32_t rowsDelivered = 0;
  bool keepImage = false;      // the block goes back to the caller
  bool readerFailure = false;  // a code of the reader's own, to be shown

  JpegRead() = default;
  JpegRead(const JpegRead&) = delete;
  JpegRead& operator=(const JpegRead&) = delete;
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&decoder);
  }
};

short LibraryCode(const JpegRead& r) {
  const int code = r.errors.library.msg_code;
  return code == 1 ? short{DIBLOAD_E_DECODER} : static_cast<short>(code);
}

// CMYK as the library delivers it to blue, green, red, without a profile.
// The samples are taken as stored inverted, as Adobe writes them (and as
// nearly every CMYK file in the wild has them, with or without Adobe's
// marker): R = C x K / 255 and so on.
void CmykToBgr(const JSAMPLE* cmyk, std::uint8_t* bgr, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    bgr[0] = static_cast<std::uint8_t>((y * k + 127) / 255);
    bgr[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    bgr[2] = static_cast<std::uint8_t>((c * k + 127) / 255);
  }
}

// A file whose first scan leaves out components, or a progressive one, is
// read whole into coefficient arrays of the full picture before its first
// row.
bool HeldWhole(const jpeg_decompress_struct& d) {
  return d.progressive_mode != 0 || d.comps_in_scan < d.num_components;
}

// The bytes of the coefficient arrays of the full picture (one block of 64
// coefficients for every 8 x 8 samples of every component, rounded up to
// whole sampling units, as the library lays them out).
std::uint64_t CoefficientBytes(const jpeg_decompress_struct& d) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < d.num_components; ++i) {
    const jpeg_component_info& c = d.comp_info[i];
    const auto roundUp = [](std::uint64_t n, std::uint64_t unit) { return (n + unit - 1) / unit * unit; };
    bytes += roundUp(c.width_in_blocks, std::uint64_t(c.h_samp_factor)) *
             roundUp(c.height_in_blocks, std::uint64_t(c.v_samp_factor)) * sizeof(JBLOCK);
  }
  return bytes;
}

// On a stream, the data that the picture needs under the bound (1 byte for
// every 1,024 of its pixels, at most 4 MiB for the largest header), as far
// as it arrives, read ahead into `held` before anything of the picture's
// size exists, so that a stream too short for its picture is refused like a
// file. Returns the bytes now held; nothing when no more are needed or
// there is no memory for them (*noMemory).
std::optional<std::uint64_t> ReadAhead(jpeg_decompress_struct& d, InputSource& input,
                                       platform::HeapArray<std::uint8_t>& held, bool* noMemory) {
  jpeg_source_mgr& source = *d.src;
  const std::uint64_t pixels = std::uint64_t{d.image_width} * d.image_height;
  if (pixels <= kJpegFloorPixels) return std::nullopt;
  const std::uint64_t wanted = (pixels - 1) / kJpegPixelsPerByte + 1;
  if (source.bytes_in_buffer >= wanted) return source.bytes_in_buffer;
  if (!held.Reset(static_cast<std::size_t>(wanted))) {
    *noMemory = true;
    return std::nullopt;
  }
  std::size_t got = source.bytes_in_buffer;
  std::memcpy(held.get(), source.next_input_byte, got);
  while (got < wanted) {
    const std::size_t more = input.Read(held.get() + got, static_cast<std::size_t>(wanted) - got);
    if (more == 0) break;
    got += more;
  }
  source.next_input_byte = held.get();
  source.bytes_in_buffer = got;
  return got;
}

// The most the library's memory manager may hand out by the time it lays
// out its large arrays: the coefficients of this picture (when it holds them
// whole) and the rest of the decoder. Without a backing store, an array
// beyond it fails rather than being reserved.
long DecoderMemoryLimit(const jpeg_decompress_struct& d) {
  const std::uint64_t rest =
      kDecoderTablesBytes + kDecoderBytesPerRowSample * std::uint64_t{d.image_width} * std::uint64_t(d.num_components);
  const std::uint64_t limit = rest + (HeldWhole(d) ? CoefficientBytes(d) : 0);
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<long>::max());
  return static_cast<long>(std::min(limit, kMost));
}

// The decoding. Returns 1, a library code (after a row failure with rows
// delivered, the block kept and *continueFlag 0), or a reader code.
short Decode(JpegRead& r, InputSource& input, short scale, short targetBits, short* continueFlag,
             ProgressCallback progress) {
  if (setjmp(r.errors.back) != 0) {
    const short code = LibraryCode(r);
    if (r.errors.stage == Stage::kFinishing) {  // every row is in: the read is complete
      r.keepImage = true;
      return DIBLOAD_OK;
    }
    r.keepImage = false;
    if (OutOfMemory(code)) {  // never the end of the data
      r.readerFailure = true;
      return DIBLOAD_E_NO_WORK_MEMORY;
    }
    if (r.rowsDelivered > 0) {  // the rows read so far stay
      r.keepImage = true;
      *continueFlag = 0;
    }
    return code;
  }
  r.errors.stage = Stage::kHeader;
  r.created = true;  // the library's destruction is safe from here on, even of a half-made object
  jpeg_create_decompress(&r.decoder);
  SetJpegSource(&r.decoder, &input, r.sourceBuffer.get(), kSourceBufferBytes);
  const std::optional<std::uint64_t> inputBytes = input.KnownRemaining();
  jpeg_read_header(&r.decoder, TRUE);
  reinterpret_cast<Source*>(r.decoder.src)->mayLend = true;

  const J_COLOR_SPACE given = r.decoder.out_color_space;
  const bool cmyk = given == JCS_CMYK;
  r.isColor = given == JCS_RGB || cmyk ? 1 : 0;
  // Colour straight in the block's order; anything that is neither colour
  // nor CMYK is asked for as grey (the library refuses what it cannot make).
  r.decoder.out_color_space = cmyk ? JCS_CMYK : r.isColor ? JCS_EXT_BGR : JCS_GRAYSCALE;
  r.decoder.scale_num = 1;
  r.decoder.scale_denom = static_cast<unsigned>(std::max<short>(scale, 1));
  jpeg_calc_output_dimensions(&r.decoder);
  // The bound rule: the limit alone, then with the data after the header
  // (on a stream, what arrives of it).
  bool noMemory = false;
  bool fits = JpegPictureFits(r.decoder, std::nullopt);
  if (fits) {
    fits = JpegPictureFits(r.decoder, inputBytes ? JpegDataAfterHeader(r.decoder, input, inputBytes)
                                                 : ReadAhead(r.decoder, input, r.readAhead, &noMemory));
  }
  if (noMemory || !fits) {
    r.readerFailure = true;
    return noMemory ? short{DIBLOAD_E_NO_WORK_MEMORY} : short{DIBLOAD_E_JPEG_TOO_LARGE};
  }
  r.decoder.mem->max_memory_to_use = DecoderMemoryLimit(r.decoder);
  r.errors.stage = Stage::kAbsorbing;
  jpeg_start_decompress(&r.decoder);
  const std::uint32_t width = r.decoder.output_width, height = r.decoder.output_height;

  const unsigned depth = r.isColor ? 24 : 8;
  const std::uint32_t entries = r.isColor ? 0 : 256;
  const std::uint32_t stride = *dib::RowStride(width, depth);
  const auto size = dib::CheckedSize(stride, height, dib::kHeaderSize + 4 * entries);
  if (!size || !r.image.Allocate(*size)) {
    r.readerFailure = true;
    return DIBLOAD_E_NO_IMAGE_MEMORY;
  }
  std::uint8_t* header = r.image.data();
  dib::WriteHeader(header, dib::MakeHeader(width, height, depth, stride, 0, 0, entries, 0));
  for (std::uint32_t i = 0; i < entries; ++i) std::memset(header + dib::kHeaderSize + 4 * i, static_cast<int>(i), 3);
  std::uint8_t* pixels = header + dib::kHeaderSize + 4 * entries;
  // Four samples a pixel need a row of their own before they become three.
  JSAMPARRAY cmykRow =
      cmyk ? (*r.decoder.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&r.decoder), JPOOL_IMAGE, width * 4, 1)
           : nullptr;

  const bool whole = ReadingIsWholeScale(static_cast<short>(depth), targetBits);
  const std::uint32_t step = std::max<std::uint32_t>((whole ? height : 3 * height) / 25, 1);
  r.errors.stage = Stage::kRows;
  r.keepImage = true;  // a stop keeps the rows read so far, none at all too
  for (std::uint32_t remaining = height; remaining > 0; --remaining) {
    if (progress != nullptr && remaining % step == 0) {
      *continueFlag = progress(ReadingPercent(height - remaining, height, static_cast<short>(depth), targetBits));
      if (*continueFlag == 0) break;
    }
    std::uint8_t* storage = pixels + std::size_t{remaining - 1} * stride;
    JSAMPROW row = cmyk ? cmykRow[0] : storage;
    r.keepImage = false;  // until the library delivers a row
    if (jpeg_read_scanlines(&r.decoder, &row, 1) != 1) {
      *continueFlag = 0;
      r.keepImage = r.rowsDelivered > 0;
      return LibraryCode(r);
    }
    r.keepImage = true;
    ++r.rowsDelivered;
    if (cmyk) CmykToBgr(cmykRow[0], storage, width);
  }
  if (*continueFlag == 1) {
    r.errors.stage = Stage::kFinishing;
    jpeg_finish_decompress(&r.decoder);
  }
  return DIBLOAD_OK;
}

}  // namespace

bool JpegPictureFits(const jpeg_decompress_struct& decoder, std::optional<std::uint64_t> dataBytes) {
  const std::uint64_t width = decoder.image_width, height = decoder.image_height;
  if (HeldWhole(decoder) && !WithinAbsoluteBound(width, height)) return false;
  // The data makes every pixel of the full picture, whatever the scale.
  return WithinAbsoluteBound(decoder.output_width, decoder.output_height) &&
         DataCanMake(width * height, dataBytes, kJpegPixelsPerByte, kJpegFloorPixels);
}

std::optional<std::uint64_t> JpegDataAfterHeader(const jpeg_decompress_struct& decoder, const InputSource& input,
                                                 std::optional<std::uint64_t> inputBytes) {
  if (!inputBytes) return std::nullopt;
  const std::uint64_t header = input.Position() - decoder.src->bytes_in_buffer;
  return *inputBytes > header ? *inputBytes - header : 0;
}

void SetJpegSource(jpeg_decompress_struct* decoder, InputSource* input) {
  auto* buffer = static_cast<std::uint8_t*>(
      (*decoder->mem->alloc_small)(reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT, kSourceBufferBytes));
  SetJpegSource(decoder, input, buffer, kSourceBufferBytes);
}

void SetJpegSource(jpeg_decompress_struct* decoder, InputSource* input, std::uint8_t* buffer, std::size_t bytes) {
  auto* source = static_cast<Source*>(
      (*decoder->mem->alloc_small)(reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT, sizeof(Source)));
  source->input = input;
  source->buffer = buffer;
  source->bufferBytes = bytes;
  source->library.init_source = InitSource;
  source->library.fill_input_buffer = FillInputBuffer;
  source->library.skip_input_data = SkipInputData;
  source->library.resync_to_restart = jpeg_resync_to_restart;
  source->library.term_source = TermSource;
  source->library.bytes_in_buffer = 0;
  source->library.next_input_byte = nullptr;
  source->mayLend = false;
  source->lent = false;
  decoder->src = &source->library;
}

short ReadJpegImage(const char* fileName, const void* buffer, DWORD bufferLength, short* isColor, short scale,
                    short showErrors, short targetBits, void** dibOut, short* continueFlag, ProgressCallback progress) {
  short code = DIBLOAD_OK;
  InputSource input(fileName, buffer, bufferLength, &code);
  if (code != DIBLOAD_OK) return ShowAndReturn(code, showErrors);
  JpegRead r;
  if (!r.sourceBuffer.Reset(kSourceBufferBytes)) return ShowAndReturn(DIBLOAD_E_NO_WORK_MEMORY, showErrors);
  r.decoder.err = jpeg_std_error(&r.errors.library);
  r.errors.library.error_exit = OnError;
  r.errors.library.output_message = Silently;
  r.errors.library.emit_message = OnMessage;
  r.errors.showErrors = showErrors;
  code = Decode(r, input, scale, targetBits, continueFlag, progress);
  if (r.readerFailure) ShowLoadError(code, showErrors);  // the library's own are not shown here
  if (!r.image || !r.keepImage) return code;
  *isColor = r.isColor;
  *dibOut = r.image.ReleaseLocked();
  return code;
}

}  // namespace dibload::readers
