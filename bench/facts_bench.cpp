// An image's facts on 20,000 x 20,000 pictures of each format, beside the
// reference libraries' own header reads of the same bytes in the same run:
// libpng's png_read_info, libjpeg's jpeg_read_header, giflib's walk over the
// records with the image data passed over undecoded.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <dibload/dibload.h>

#include "tests/support/large_headers.h"

namespace {

using dibload::test::Bytes;

// All four pictures are built on the first call, whichever format is asked for, and live until the
// program ends, so the references stay valid. The benchmarks call this before their loops, which
// keeps the building out of the times.
const Bytes& Picture(int format) {
  static const Bytes bmp = dibload::test::LargeBmp(20000, 20000);
  static const Bytes png = dibload::test::LargePng(20000, 20000);
  static const Bytes jpeg = dibload::test::LargeJpeg(20000, 20000);
  static const Bytes gif = dibload::test::LargeGif(20000, 20000);
  switch (format) {
    case DIBLOAD_FORMAT_BMP: return bmp;
    case DIBLOAD_FORMAT_PNG: return png;
    case DIBLOAD_FORMAT_JPEG: return jpeg;
    default: return gif;
  }
}

std::string FileOf(int format) {
  const auto path = std::filesystem::temp_directory_path() / ("dibload_facts_bench_" + std::to_string(format));
  // Written anew by every run: a file left by an older build may hold an
  // older picture, which the facts would then be timed (or refused) on.
  std::FILE* out = std::fopen(path.c_str(), "wb");
  const Bytes& bytes = Picture(format);
  if (out != nullptr) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  return path.string();
}

void FactsMemory(benchmark::State& state) {
  const Bytes& bytes = Picture(static_cast<int>(state.range(0)));
  DibloadImageFacts facts{};
  for (auto _ : state) {
    // Set before every call because one struct serves all passes: each call starts from the same
    // size, whatever the last one left there.
    facts.size = sizeof facts;
    if (ReadImageFactsMemory(bytes.data(), static_cast<DWORD>(bytes.size()), &facts) != DIBLOAD_OK) {
      state.SkipWithError("refused");
    }
    benchmark::DoNotOptimize(facts);
  }
}

// The picture is written to disk before the loop; only the calls on its path are timed.
void FactsFile(benchmark::State& state) {
  const std::string path = FileOf(static_cast<int>(state.range(0)));
  DibloadImageFacts facts{};
  for (auto _ : state) {
    facts.size = sizeof facts;
    if (ReadImageFactsFile(path.c_str(), &facts) != DIBLOAD_OK) state.SkipWithError("refused");
    benchmark::DoNotOptimize(facts);
  }
}

struct PngMemory {
  const Bytes* bytes;
  std::size_t at;
};

// libpng's read callback has no way to report a short read, so it delivers all `count` bytes or
// fails. png_error doesn't return but jumps to the setjmp in LibpngReadInfo, so nothing is copied
// past the end.
void ReadPng(png_structp png, png_bytep out, png_size_t count) {
  auto* m = static_cast<PngMemory*>(png_get_io_ptr(png));
  if (m->at + count > m->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, m->bytes->data() + m->at, count);
  m->at += count;
}

void LibpngReadInfo(benchmark::State& state) {
  const Bytes& bytes = Picture(DIBLOAD_FORMAT_PNG);
  for (auto _ : state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Raises both limits to 2^31 - 1, the largest width or height a PNG can state.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    PngMemory m{&bytes, 0};
    // setjmp first gives 0; an error in the reads comes back here with another value and takes the
    // else branch. Both ways reach the destroy call, and `png` and `info` were set before this
    // point, so they still hold after a jump.
    if (setjmp(png_jmpbuf(png)) == 0) {
      png_set_read_fn(png, &m, ReadPng);
      png_read_info(png, info);
      benchmark::DoNotOptimize(png_get_image_width(png, info));
    } else {
      state.SkipWithError("libpng refused");
    }
    png_destroy_read_struct(&png, &info, nullptr);
  }
}

void LibjpegReadHeader(benchmark::State& state) {
  const Bytes& bytes = Picture(DIBLOAD_FORMAT_JPEG);
  for (auto _ : state) {
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    // Has libjpeg keep APP1 segments, up to 65535 bytes of each, so storing them counts towards
    // the header time.
    jpeg_save_markers(&decoder, JPEG_APP0 + 1, 0xFFFF);
    jpeg_mem_src(&decoder, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&decoder, TRUE);
    benchmark::DoNotOptimize(decoder.image_width);
    jpeg_destroy_decompress(&decoder);
  }
}

struct GifMemory {
  const Bytes* bytes;
  std::size_t at;
};

// Unlike ReadPng this may deliver less than asked: with 10 bytes left and 255 wanted it copies and
// returns 10, then 0 from there on. `at` never passes the size, so the subtraction can't wrap.
int ReadGif(GifFileType* gif, GifByteType* out, int count) {
  auto* m = static_cast<GifMemory*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), m->bytes->size() - m->at);
  std::memcpy(out, m->bytes->data() + m->at, n);
  m->at += n;
  return static_cast<int>(n);
}

// The records up to the trailer, each image's data passed over undecoded.
void GiflibWalk(benchmark::State& state) {
  const Bytes& bytes = Picture(DIBLOAD_FORMAT_GIF);
  for (auto _ : state) {
    GifMemory m{&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&m, ReadGif, &error);
    int images = 0;
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    while (gif != nullptr && DGifGetRecordType(gif, &record) == GIF_OK && record != TERMINATE_RECORD_TYPE) {
      GifByteType* block = nullptr;
      int code = 0;
      if (record == IMAGE_DESC_RECORD_TYPE) {
        if (DGifGetImageDesc(gif) != GIF_OK || DGifGetCode(gif, &code, &block) != GIF_OK) break;
        // DGifGetCode gave the first data block; each further call gives the next, and null at the
        // end of the data. Stopping earlier would leave giflib inside the image, where no record
        // type can be read.
        while (block != nullptr && DGifGetCodeNext(gif, &block) == GIF_OK) {}
        ++images;
      } else if (record == EXTENSION_RECORD_TYPE) {
        if (DGifGetExtension(gif, &code, &block) != GIF_OK) break;
        while (block != nullptr && DGifGetExtensionNext(gif, &block) == GIF_OK) {}
      }
    }
    benchmark::DoNotOptimize(images);
    if (gif != nullptr) DGifCloseFile(gif, &error);
  }
}

}  // namespace

// One run for each integer from the BMP constant to the GIF one, both included; the value arrives
// as state.range(0).
BENCHMARK(FactsMemory)->ArgName("format")->DenseRange(DIBLOAD_FORMAT_BMP, DIBLOAD_FORMAT_GIF)->Unit(benchmark::kMicrosecond);
BENCHMARK(FactsFile)->ArgName("format")->DenseRange(DIBLOAD_FORMAT_BMP, DIBLOAD_FORMAT_GIF)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibpngReadInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibjpegReadHeader)->Unit(benchmark::kMicrosecond);
BENCHMARK(GiflibWalk)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
