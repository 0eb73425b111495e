/*
 * Encodes test JPEGs, decodes them with libjpeg as a reference, and walks their marker structure.
 * MakeJpeg keeps libjpeg's standard error handling, which ends the process on a fatal error,
 * because its input is the test's own. The two functions that read a given file install
 * QuietErrors instead, so a broken file jumps back to them and yields an empty or zero result.
 * ScansOf reads the bytes itself and needs no decoder.
 */
#include "tests/support/jpeg_support.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>

namespace dibload::test {

Bytes MakeJpeg(const JpegSpec& spec) {
  jpeg_compress_struct encoder{};
  jpeg_error_mgr errors{};
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* memory = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&encoder, &memory, &size);
  const int components = spec.grey ? 1 : spec.cmyk ? 4 : 3;
  encoder.image_width = static_cast<JDIMENSION>(spec.width);
  encoder.image_height = static_cast<JDIMENSION>(spec.height);
  encoder.input_components = components;
  encoder.in_color_space = spec.grey ? JCS_GRAYSCALE : spec.cmyk ? JCS_CMYK : JCS_RGB;
  // The defaults depend on in_color_space, so that must be set first; the settings below override
  // them and would be lost if made earlier.
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, spec.quality, TRUE);
  if (spec.cmyk) encoder.write_Adobe_marker = spec.adobeMarker ? TRUE : FALSE;
  encoder.restart_in_rows = spec.restartRows;
  if (spec.hSampling > 0) encoder.comp_info[0].h_samp_factor = spec.hSampling;
  if (spec.vSampling > 0) encoder.comp_info[0].v_samp_factor = spec.vSampling;
  if (spec.progressive) jpeg_simple_progression(&encoder);
  // The encoder keeps a pointer to this array, so it must live until compression finishes. When
  // used, it replaces the script that jpeg_simple_progression set.
  jpeg_scan_info scans[4]{};
  if (spec.scanPerComponent) {
    for (int i = 0; i < components; ++i) {
      scans[i].comps_in_scan = 1;
      scans[i].component_index[0] = i;
      // With Ss left at 0, the scan carries all 64 coefficients, as a sequential scan must.
      scans[i].Se = 63;
    }
    encoder.scan_info = scans;
    encoder.num_scans = components;
  }
  jpeg_start_compress(&encoder, TRUE);
  Bytes row(std::size_t(spec.width) * std::size_t(components));
  for (int y = 0; y < spec.height; ++y) {
    for (int x = 0; x < spec.width; ++x) {
      const std::uint32_t c = spec.colour(x, y);
      for (int i = 0; i < components; ++i) {
        // The highest used byte comes first: with three components, 0x112233 at x = 2 puts 0x11,
        // 0x22 and 0x33 in row[6] to row[8].
        row[std::size_t(x) * std::size_t(components) + std::size_t(i)] =
            std::uint8_t(c >> (8 * (components - 1 - i)));
      }
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&encoder, &pointer, 1);
  }
  jpeg_finish_compress(&encoder);
  // Finishing the compression flushes the last bytes and settles memory and size, so the copy has
  // to come after it. The library leaves the buffer to its caller, hence the free below.
  Bytes out(memory, memory + size);
  jpeg_destroy_compress(&encoder);
  std::free(memory);
  return out;
}

namespace {

struct QuietErrors {
  // Must stay the first member: Back casts the library's pointer to it into a pointer to the whole
  // struct.
  jpeg_error_mgr library;
  std::jmp_buf back;
};

// libjpeg requires that error_exit does not return, so this jumps to the setjmp of the function
// that is decoding.
[[noreturn]] void Back(j_common_ptr decoder) { std::longjmp(reinterpret_cast<QuietErrors*>(decoder->err)->back, 1); }
void Quietly(j_common_ptr) {}

}  // namespace

LibjpegDecode DecodeWithLibjpeg(const Bytes& file) {
  jpeg_decompress_struct decoder{};
  QuietErrors errors{};
  decoder.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = Back;
  errors.library.output_message = Quietly;
  LibjpegDecode decode;
  jpeg_create_decompress(&decoder);
  // Set before the file is touched, since an error in any later call lands here. Width and height
  // may already be filled in by then, so empty samples are the sign of failure.
  if (setjmp(errors.back) != 0) {
    jpeg_destroy_decompress(&decoder);
    decode.samples.clear();
    return decode;
  }
  jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&decoder, TRUE);
  if (decoder.out_color_space == JCS_YCbCr) decoder.out_color_space = JCS_RGB;
  jpeg_start_decompress(&decoder);
  decode.width = static_cast<int>(decoder.output_width);
  decode.height = static_cast<int>(decoder.output_height);
  decode.components = decoder.output_components;
  const std::size_t rowBytes = std::size_t(decode.width) * std::size_t(decode.components);
  decode.samples.resize(rowBytes * std::size_t(decode.height));
  while (decoder.output_scanline < decoder.output_height) {
    // output_scanline moves on with each row read, so each row lands directly in its place, top
    // row first.
    JSAMPROW row = decode.samples.data() + rowBytes * decoder.output_scanline;
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  jpeg_finish_decompress(&decoder);
  jpeg_destroy_decompress(&decoder);
  return decode;
}

double PixelsPerByteAfterHeader(const Bytes& file) {
  jpeg_decompress_struct decoder{};
  QuietErrors errors{};
  decoder.err = jpeg_std_error(&errors.library);
  errors.library.error_exit = Back;
  errors.library.output_message = Quietly;
  jpeg_create_decompress(&decoder);
  if (setjmp(errors.back) != 0) {
    jpeg_destroy_decompress(&decoder);
    return 0;
  }
  jpeg_mem_src(&decoder, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&decoder, TRUE);
  const double pixels = double(decoder.image_width) * double(decoder.image_height);
  // The header read stops after the first SOS segment, so what remains is scan data and all that
  // follows it. At least 1 is taken to avoid dividing by zero: 64 x 64 pixels over 512 bytes give
  // 8.
  const double data = double(std::max<std::size_t>(decoder.src->bytes_in_buffer, 1));
  jpeg_destroy_decompress(&decoder);
  return pixels / data;
}

Rgb AsRgb(const LibjpegDecode& decode) {
  Rgb image;
  if (decode.samples.empty() || decode.components != 3) return image;
  image.width = decode.width;
  image.height = decode.height;
  for (std::size_t i = 0; i + 2 < decode.samples.size(); i += 3) {
    image.pixels.push_back(std::uint32_t(decode.samples[i]) << 16 | std::uint32_t(decode.samples[i + 1]) << 8 |
                           decode.samples[i + 2]);
  }
  return image;
}

std::vector<JpegScan> ScansOf(const Bytes& file) {
  std::vector<JpegScan> scans;
  std::size_t at = 2, markers = 2;  // after SOI
  while (at + 4 <= file.size()) {
    if (file[at] != 0xFF) return scans;
    const unsigned marker = file[at + 1];
    if (marker == 0xD9) break;
    const std::size_t length = std::size_t(file[at + 2]) << 8 | file[at + 3];
    // The length counts its own two bytes but not the marker's: a segment at 100 with length 12
    // ends at 114.
    at += 2 + length;
    if (marker != 0xDA) continue;
    JpegScan scan{markers, at, at};
    // Entropy-coded data runs to the first marker that is neither a stuffed
    // zero nor a restart marker.
    while (scan.end + 1 < file.size() &&
           !(file[scan.end] == 0xFF && file[scan.end + 1] != 0 && (file[scan.end + 1] & 0xF8) != 0xD0)) {
      ++scan.end;
    }
    scans.push_back(scan);
    // Segments between scans do not move markers, so tables ahead of the next SOS count towards
    // that next scan.
    at = markers = scan.end;
  }
  return scans;
}

}  // namespace dibload::test
