// Many small PNGs, where the cost is per file rather than per pixel: the
// library's PNG reader beside libspng over the same files, each read into
// memory once. One round decodes every file once with each (interleaved
// round by round); the medians of the rounds' totals are printed, and
// libspng's time over the reader's (above 1 the reader is faster).
//
// libspng is asked for what the reader delivers: palette images and grey
// ones of up to 8 bits as their own packed rows, everything else (16-bit,
// alpha, colour) as 8-bit RGB with the file's gamma applied, into a new
// buffer for each file; libspng composites nothing, so the files that the
// reader composites (an alpha channel, or a bKGD chunk) are also timed apart
// from the rest. Files that either cannot decode are left out and counted.
//
//   png_small [rounds] [--each] FILE...
//
// --each also prints every file's medians, the costliest against libspng
// first.
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "dib/dib_block.h"
#include "readers/png_reader.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool DecodeOurs(const Bytes& file) {
  short sourceBits = 0, continueFlag = 1;
  void* block = nullptr;
  const short result = dibload::readers::ReadPngImage(nullptr, file.data(), static_cast<DWORD>(file.size()), 0,
                                                      &sourceBits, &block, 24, &continueFlag, nullptr);
  if (result != DIBLOAD_OK) {
    if (block != nullptr) dibload::dib::FreeHeldBlock(block);
    return false;
  }
  dibload::dib::FreeHeldBlock(block);
  return true;
}

volatile unsigned char sink = 0;

bool DecodeSpng(const Bytes& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return false;
  bool ok = false;
  spng_ihdr ihdr{};
  if (spng_set_png_buffer(ctx, file.data(), file.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0) {
    const bool packed = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ||
                        (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth <= 8);
    const int format = packed ? SPNG_FMT_PNG : SPNG_FMT_RGB8;
    const int flags = packed ? 0 : SPNG_DECODE_GAMMA;
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx, format, &size) == 0) {
      auto* pixels = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
      if (pixels != nullptr && spng_decode_image(ctx, pixels, size, format, flags) == 0) {
        sink = static_cast<unsigned char>(sink ^ pixels[0]);
        ok = true;
      }
      std::free(pixels);
    }
  }
  spng_ctx_free(ctx);
  return ok;
}

template <class Decode>
double TotalMilliseconds(const std::vector<Bytes>& files, Decode decode) {
  const auto start = std::chrono::steady_clock::now();
  for (const Bytes& file : files) decode(file);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Whether the reader composites the file's pixels onto a background: an
// alpha channel, or a bKGD chunk.
bool Composited(const Bytes& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_ihdr ihdr{};
  spng_bkgd bkgd{};
  bool composited = false;
  if (ctx != nullptr && spng_set_png_buffer(ctx, file.data(), file.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0) {
    composited = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                 ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || spng_get_bkgd(ctx, &bkgd) == 0;
  }
  spng_ctx_free(ctx);
  return composited;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1, rounds = 21;
  if (argc > first && std::string(argv[first]).find_first_not_of("0123456789") == std::string::npos) {
    rounds = std::max(1, std::atoi(argv[first++]));
  }
  const bool each = argc > first && std::string(argv[first]) == "--each";
  if (each) ++first;
  std::vector<Bytes> files;
  std::vector<std::string> names;
  int left = 0;
  std::size_t bytes = 0;
  for (int i = first; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!DecodeOurs(file) || !DecodeSpng(file)) {
      ++left;
      continue;
    }
    bytes += file.size();
    files.push_back(std::move(file));
    names.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: png_small [rounds] FILE...  (no file that both decode)\n");
    return 2;
  }
  std::vector<Bytes> composited, rest;
  for (const Bytes& file : files) (Composited(file) ? composited : rest).push_back(file);
  std::printf("%zu files (%zu KiB), %d left out; medians of %d rounds\n", files.size(), bytes / 1024, left, rounds);
  std::printf("%-26s %6s %10s %10s %8s\n", "files", "count", "reader ms", "libspng ms", "ratio");
  const struct {
    const char* name;
    const std::vector<Bytes>* files;
  } groups[] = {{"all", &files}, {"composited (alpha, bKGD)", &composited}, {"the rest", &rest}};
  for (const auto& group : groups) {
    if (group.files->empty()) continue;
    std::vector<double> ours, spng;
    TotalMilliseconds(*group.files, DecodeOurs);
    TotalMilliseconds(*group.files, DecodeSpng);
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(TotalMilliseconds(*group.files, DecodeOurs));
      spng.push_back(TotalMilliseconds(*group.files, DecodeSpng));
    }
    const double a = Median(ours), b = Median(spng);
    std::printf("%-26s %6zu %10.3f %10.3f %7.2fx\n", group.name, group.files->size(), a, b, b / a);
  }
  if (each) {
    struct Row {
      std::string name;
      double ours, spng;
    };
    std::vector<Row> rows;
    for (std::size_t f = 0; f < files.size(); ++f) {
      const std::vector<Bytes> one{files[f]};
      std::vector<double> a1, b1;
      for (int r = 0; r < rounds; ++r) {
        a1.push_back(TotalMilliseconds(one, DecodeOurs));
        b1.push_back(TotalMilliseconds(one, DecodeSpng));
      }
      rows.push_back({names[f], Median(a1), Median(b1)});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.ours - x.spng > y.ours - y.spng; });
    for (const Row& row : rows) {
      std::printf("%9.1f us %9.1f us  %s\n", row.ours * 1000, row.spng * 1000, row.name.c_str());
    }
  }
  return 0;
}
