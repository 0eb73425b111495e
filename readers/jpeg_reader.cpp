#include "readers/jpeg_reader.h"

// jpeglib.h wants size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>

#include "dib/dib_block.h"
#include "platform/dib_formats.h"
#include "readers/input_source.h"
#include "readers/progress_scale.h"
#include "report/show_error.h"

namespace dibload::readers {
namespace {

constexpr std::size_t kSourceBufferBytes = 64 * 1024;

// The library's error record, with the way back to the reader. The library
// jumps from inside its own frames (and the data source's) to the reader's
// frame that armed it; none of them holds anything that needs cleaning up.
struct JpegErrors {
  jpeg_error_mgr library;
  std::jmp_buf back;
  short showErrors;
};

[[noreturn]] void OnError(j_common_ptr decoder) {
  auto* errors = reinterpret_cast<JpegErrors*>(decoder->err);
  if (errors->showErrors == 1) {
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
  JOCTET* buffer;
  bool ended;  // the input is exhausted and an end-of-image marker was lent
};

void InitSource(j_decompress_ptr) {}

// At the end of the input the library is lent one end-of-image marker, so
// that a file whose data is whole but whose own marker is missing (a common
// cut) still loads. Should the library need anything beyond it, or find the
// data short of bits (its warning that it hit a marker), the input ended
// before the library had what it needed: that ends the decoding through the
// error exit, with the library's code for a premature end, rather than with
// rows made up of nothing.
boolean FillInputBuffer(j_decompress_ptr decoder) {
  auto* source = reinterpret_cast<Source*>(decoder->src);
  if (source->ended) ERREXIT(decoder, JERR_INPUT_EOF);
  const std::size_t got = source->input->Read(source->buffer, kSourceBufferBytes);
  if (got == 0) {
    static const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
    source->ended = true;
    source->library.next_input_byte = kEndOfImage;
    source->library.bytes_in_buffer = 2;
    return TRUE;
  }
  source->library.next_input_byte = source->buffer;
  source->library.bytes_in_buffer = got;
  return TRUE;
}

void OnMessage(j_common_ptr decoder, int level) {
  if (level >= 0) return;  // traces
  const auto* source = reinterpret_cast<const Source*>(reinterpret_cast<j_decompress_ptr>(decoder)->src);
  if (source != nullptr && source->ended && decoder->err->msg_code == JWRN_HIT_MARKER) {
    ERREXIT(decoder, JERR_INPUT_EOF);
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
  dib::NewBlock image;  // allocated once decoding has started
  short isColor = 1;
  bool rowsStarted = false;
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

// CMYK as the library delivers it to blue, green, red, without a profile:
// R = (255 - C)(255 - K) / 255 and so on. Adobe's files store the four
// samples inverted, so that there R = C x K / 255.
void CmykToBgr(const JSAMPLE* cmyk, std::uint8_t* bgr, std::uint32_t width, bool inverted) {
  for (std::uint32_t x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
    const unsigned flip = inverted ? 0 : 255;
    const unsigned c = cmyk[0] ^ flip, m = cmyk[1] ^ flip, y = cmyk[2] ^ flip, k = cmyk[3] ^ flip;
    bgr[0] = static_cast<std::uint8_t>((y * k + 127) / 255);
    bgr[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    bgr[2] = static_cast<std::uint8_t>((c * k + 127) / 255);
  }
}

// The decoding. Returns 1, a library code (after a row failure with the
// block kept, *continueFlag 0), or a reader code.
short Decode(JpegRead& r, InputSource& input, short scale, short targetBits, short* continueFlag,
             ProgressCallback progress) {
  if (setjmp(r.errors.back) != 0) {
    if (r.rowsStarted) *continueFlag = 0;  // the rows read so far stay
    return LibraryCode(r);
  }
  jpeg_create_decompress(&r.decoder);
  r.created = true;
  SetJpegSource(&r.decoder, &input);
  jpeg_read_header(&r.decoder, TRUE);

  const J_COLOR_SPACE given = r.decoder.out_color_space;
  const bool cmyk = given == JCS_CMYK;
  r.isColor = given == JCS_RGB || cmyk ? 1 : 0;
  // Colour straight in the block's order; anything that is neither colour
  // nor CMYK is asked for as grey (the library refuses what it cannot make).
  r.decoder.out_color_space = cmyk ? JCS_CMYK : r.isColor ? JCS_EXT_BGR : JCS_GRAYSCALE;
  r.decoder.scale_num = 1;
  r.decoder.scale_denom = static_cast<unsigned>(std::max<short>(scale, 1));
  jpeg_calc_output_dimensions(&r.decoder);
  const std::uint32_t width = r.decoder.output_width, height = r.decoder.output_height;
  if (width > kMaxJpegSide || height > kMaxJpegSide || std::uint64_t{width} * height > platform::kMaxPicturePixels) {
    r.readerFailure = true;
    return DIBLOAD_E_JPEG_TOO_LARGE;
  }
  jpeg_start_decompress(&r.decoder);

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
  const bool inverted = r.decoder.saw_Adobe_marker != 0;

  const bool whole = ReadingIsWholeScale(static_cast<short>(depth), targetBits);
  const std::uint32_t step = std::max<std::uint32_t>((whole ? height : 3 * height) / 25, 1);
  r.rowsStarted = true;
  for (std::uint32_t remaining = height; remaining > 0; --remaining) {
    if (progress != nullptr && remaining % step == 0) {
      *continueFlag = progress(ReadingPercent(height - remaining, height, static_cast<short>(depth), targetBits));
      if (*continueFlag == 0) break;
    }
    std::uint8_t* storage = pixels + std::size_t{remaining - 1} * stride;
    JSAMPROW row = cmyk ? cmykRow[0] : storage;
    if (jpeg_read_scanlines(&r.decoder, &row, 1) != 1) {
      *continueFlag = 0;
      return LibraryCode(r);
    }
    if (cmyk) CmykToBgr(cmykRow[0], storage, width, inverted);
  }
  if (*continueFlag == 1) jpeg_finish_decompress(&r.decoder);
  return DIBLOAD_OK;
}

}  // namespace

void SetJpegSource(jpeg_decompress_struct* decoder, InputSource* input) {
  auto* source = static_cast<Source*>(
      (*decoder->mem->alloc_small)(reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT, sizeof(Source)));
  source->input = input;
  source->buffer = static_cast<JOCTET*>(
      (*decoder->mem->alloc_small)(reinterpret_cast<j_common_ptr>(decoder), JPOOL_PERMANENT, kSourceBufferBytes));
  source->library.init_source = InitSource;
  source->library.fill_input_buffer = FillInputBuffer;
  source->library.skip_input_data = SkipInputData;
  source->library.resync_to_restart = jpeg_resync_to_restart;
  source->library.term_source = TermSource;
  source->library.bytes_in_buffer = 0;
  source->library.next_input_byte = nullptr;
  source->ended = false;
  decoder->src = &source->library;
}

short ReadJpegImage(const char* fileName, const void* buffer, DWORD bufferLength, short* isColor, short scale,
                    short showErrors, short targetBits, void** dibOut, short* continueFlag, ProgressCallback progress) {
  short code = DIBLOAD_OK;
  InputSource input(fileName, buffer, bufferLength, &code);
  if (code != DIBLOAD_OK) return ShowAndReturn(code, showErrors);
  JpegRead r;
  r.decoder.err = jpeg_std_error(&r.errors.library);
  r.errors.library.error_exit = OnError;
  r.errors.library.output_message = Silently;
  r.errors.library.emit_message = OnMessage;
  r.errors.showErrors = showErrors;
  code = Decode(r, input, scale, targetBits, continueFlag, progress);
  if (r.readerFailure) ShowLoadError(code, showErrors);  // the library's own are not shown here
  if (!r.image) return code;
  *isColor = r.isColor;
  *dibOut = r.image.ReleaseLocked();
  return code;
}

}  // namespace dibload::readers
