// Many small PNGs, where the cost is per file rather than per pixel: the
// library's PNG reader beside libspng over the same files, each read into
// memory once. One round decodes every file once with each (interleaved
// round by round); the medians of the rounds' totals are printed, and the
// reader's time over libspng's (at most 1: the reader is no slower).
//
// Both sides make the same picture, into a new zero-filled block for each
// file laid out as the reader's (colour table, rows bottom-up at the DIB's
// stride; libspng's side writes no 40-byte header):
// - the reader: libpng's decoding with the reader's requests, and its own
//   finishing of 16-bit samples and alpha channels (readers/png_samples.h);
// - libspng: its decoding of the file's own samples, then what the reader
//   does or asks of libpng, done here: palette and grey of up to 8 bits as
//   their packed rows (2-bit samples unpacked to a byte), the gamma table of
//   a palette or of grey rows, RGB turned to BGR. Where the reader finishes
//   the samples itself (16 bits or alpha with a gamma, no bKGD) the same
//   finishing code runs on libspng's plain rows; for the others that
//   libpng composites or corrects (bKGD, alpha without a gamma) a loop here does the same steps on libspng's RGBA or
//   grey-alpha (its tRNS applied only where a bKGD makes it count):
//   the file's gamma for a display of 2.2, alpha composited onto bKGD or
//   else onto mid-grey (grey 16) in linear light, 16 bits cut to 8, with
//   tables made once for each file gamma and kept (the reader keeps its
//   tables too); its arithmetic is close to libpng's, not copied from it
//   (on the corpus the pictures come out the same all the same).
// Both read the whole file: the reader goes on to IEND after the image,
// checking every chunk's CRC, and libspng is asked for the text chunks
// after its decoding so that it does the same.
// Before the rounds every file is checked: the count of files whose colour
// table and rows' samples come out the same from both is printed, and with
// --each the bytes apart of the others. Files that either side cannot
// decode are left out and counted. The files that the reader composites (an
// alpha channel, or a bKGD chunk) are also timed apart from the rest.
//
//   png_small [rounds] [--each] FILE...
//
// --each also prints every file's medians, the costliest against libspng
// first.
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <dibload/dibload.h>

#include "dib/dib_block.h"
#include "readers/png_reader.h"
#include "readers/png_samples.h"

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

// libspng's side: see the top of the file.
constexpr double kScreenGamma = 2.2;

struct GammaTables {
  double fileGamma = -1;
  bool significant = false;
  std::uint8_t encode8[256];              // file -> display
  std::uint8_t toLinear8[256], fromLinear8[256];
};

const GammaTables& TablesFor(double fileGamma) {
  static GammaTables kept[16];
  static int next = 0;
  for (const GammaTables& t : kept) {
    if (t.fileGamma == fileGamma) return t;
  }
  GammaTables& t = kept[next];
  next = (next + 1) % 16;
  t.fileGamma = fileGamma;
  const double g = fileGamma > 0 ? fileGamma : 1 / kScreenGamma;
  t.significant = std::fabs(g * kScreenGamma - 1) >= .05;
  const auto curve = [](double v, double exponent) { return std::pow(v, exponent); };
  for (int i = 0; i < 256; ++i) {
    t.encode8[i] = static_cast<std::uint8_t>(std::floor(255 * curve(i / 255., t.significant ? 1 / (g * kScreenGamma) : 1) + .5));
    t.toLinear8[i] = static_cast<std::uint8_t>(std::floor(255 * curve(i / 255., 1 / g) + .5));
    t.fromLinear8[i] = static_cast<std::uint8_t>(std::floor(255 * curve(i / 255., 1 / kScreenGamma) + .5));
  }
  return t;
}

// One sample onto its background, as the reader's decoder composites: in
// linear light when there is a gamma, else on the samples as they are.
inline std::uint8_t Composite8(unsigned v, unsigned a, unsigned bgLinear, std::uint8_t bgScreen, const GammaTables* t) {
  if (a == 255) return t != nullptr ? t->encode8[v] : static_cast<std::uint8_t>(v);
  if (a == 0) return bgScreen;
  const unsigned fg = t != nullptr ? t->toLinear8[v] : v;
  const unsigned temp = fg * a + bgLinear * (255 - a) + 128;
  const unsigned w = (temp + (temp >> 8)) >> 8;
  return t != nullptr ? t->fromLinear8[w] : static_cast<std::uint8_t>(w);
}
// 16-bit samples of a file without a gamma: composited as they are.
inline std::uint8_t Composite16(unsigned v, unsigned a, unsigned bg, std::uint8_t bgScreen) {
  if (a == 65535) return static_cast<std::uint8_t>(v >> 8);
  if (a == 0) return bgScreen;
  const std::uint32_t temp = std::uint32_t{v} * a + std::uint32_t{bg} * (65535 - a) + 32768;
  return static_cast<std::uint8_t>(((temp + (temp >> 16)) >> 16) >> 8);
}

std::uint32_t Stride(std::uint32_t width, unsigned bits) { return (width * bits + 31) / 32 * 4; }

// The picture as libspng and the loop above make it, or false.
bool MakePicture(spng_ctx* ctx, const Bytes& file, Bytes* out) {
  spng_ihdr ihdr{};
  if (spng_set_png_buffer(ctx, file.data(), file.size()) != 0 || spng_get_ihdr(ctx, &ihdr) != 0) return false;
  double gamma = 0;
  std::uint8_t intent = 0;
  const bool hasGamma = spng_get_srgb(ctx, &intent) == 0 ? (gamma = .45455, true) : spng_get_gama(ctx, &gamma) == 0;
  const GammaTables* tables = nullptr;
  if (hasGamma && gamma > 0) {
    const GammaTables& t = TablesFor(gamma);
    if (t.significant) tables = &t;
  }
  spng_bkgd bkgd{};
  const bool hasBackground = spng_get_bkgd(ctx, &bkgd) == 0;
  const int type = ihdr.color_type;
  const unsigned depth = ihdr.bit_depth;
  const bool palette = type == SPNG_COLOR_TYPE_INDEXED;
  const bool packed = palette || (type == SPNG_COLOR_TYPE_GRAYSCALE && depth <= 8);
  const bool alpha = type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  const bool grey = type == SPNG_COLOR_TYPE_GRAYSCALE || type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
  const unsigned bits = palette || grey ? (packed && depth != 2 ? depth : 8) : 24;
  const std::uint32_t width = ihdr.width, height = ihdr.height;
  const std::uint32_t stride = Stride(width, bits);
  const std::uint32_t tableSize = bits == 24 ? 0 : 1u << bits;
  const std::size_t pixelsAt = 40 + 4 * tableSize;
  // The block: zero-filled, as the reader's is.
  out->assign(pixelsAt + std::size_t{stride} * height, 0);
  std::uint8_t* table = out->data() + 40;
  std::uint8_t* pixels = out->data() + pixelsAt;
  spng_trns trns{};
  const bool hasTrns = spng_get_trns(ctx, &trns) == 0;
  if (packed) {
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) != 0) return false;
    {
      // Zero-filled: libspng ORs the passes of an interlaced image of fewer
      // than 8 bits into the rows.
      const std::unique_ptr<std::uint8_t[]> samples(new std::uint8_t[size]());
      if (spng_decode_image(ctx, samples.get(), size, SPNG_FMT_PNG, 0) != 0) return false;
      const std::size_t rowBytes = size / height;
      const unsigned maxValue = (1u << depth) - 1;
      for (std::uint32_t i = 0; i < tableSize; ++i) std::memset(table + 4 * i, 128, 3);
      if (palette) {
        spng_plte plte{};
        spng_get_plte(ctx, &plte);
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(plte.n_entries, tableSize); ++i) {
          std::uint8_t c[3] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue};
          const unsigned a = hasBackground && hasTrns && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
          const spng_plte_entry& b = plte.entries[std::min<unsigned>(bkgd.plte_index, 255)];
          const std::uint8_t bg[3] = {b.red, b.green, b.blue};
          for (int k = 0; k < 3; ++k) {
            const std::uint8_t bgScreen = tables != nullptr ? tables->encode8[bg[k]] : bg[k];
            const unsigned bgLinear = tables != nullptr ? tables->toLinear8[bg[k]] : bg[k];
            table[4 * i + 2 - k] = Composite8(c[k], a, bgLinear, bgScreen, tables);
          }
        }
      } else {
        const std::uint32_t colours = depth == 8 ? 256 : 1u << depth;
        const std::uint32_t step = colours == 2 ? 255 : 256 / (colours - 1);
        for (std::uint32_t i = 0; i < colours; ++i) std::memset(table + 4 * i, static_cast<int>((i * step) & 0xFF), 3);
      }
      // Grey samples corrected (and a tRNS grey replaced by bKGD) at their
      // value scaled to 8 bits; a palette's are in its table.
      std::uint8_t map[256];
      for (unsigned v = 0; v <= maxValue; ++v) {
        const unsigned scaled = v * 255 / maxValue;
        unsigned w = palette || depth == 1 || tables == nullptr ? scaled : tables->encode8[scaled];
        if (!palette && hasBackground && hasTrns && v == trns.gray) {
          const unsigned b = bkgd.gray * 255 / maxValue;
          w = tables != nullptr ? tables->encode8[b] : b;
        }
        map[v] = static_cast<std::uint8_t>(palette ? v : w >> (8 - depth));
      }
      const bool mapped = !palette && (tables != nullptr || (hasBackground && hasTrns));
      for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = samples.get() + std::size_t{y} * rowBytes;
        std::uint8_t* d = pixels + std::size_t{height - 1 - y} * stride;
        if (depth == 2) {
          for (std::uint32_t x = 0; x < width; ++x) d[x] = map[(s[x / 4] >> (6 - 2 * (x % 4))) & 3];
        } else if (!mapped || depth == 8) {
          if (mapped) {
            for (std::size_t x = 0; x < rowBytes; ++x) d[x] = map[s[x]];
          } else {
            std::memcpy(d, s, rowBytes);
          }
        } else if (depth == 4) {
          for (std::size_t x = 0; x < rowBytes; ++x) d[x] = static_cast<std::uint8_t>(map[s[x] >> 4] << 4 | map[s[x] & 15]);
        } else {
          std::memcpy(d, s, rowBytes);
        }
      }
      return true;
    }
  }
  if (dibload::readers::FinishesSamples(type, static_cast<int>(depth), hasGamma)) {
    // The samples that the reader finishes itself from libpng's plain rows:
    // the same finishing from libspng's plain rows (big-endian, as libpng's).
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx, SPNG_FMT_RAW, &size) != 0) return false;
    const std::unique_ptr<std::uint8_t[]> samples(new std::uint8_t[size]);
    if (spng_decode_image(ctx, samples.get(), size, SPNG_FMT_RAW, 0) != 0) return false;
    if (grey) {
      for (std::uint32_t i = 0; i < 256; ++i) std::memset(table + 4 * i, static_cast<int>(i), 3);
    }
    spng_sbit sbit{};
    unsigned significantBits = 0;
    if (spng_get_sbit(ctx, &sbit) == 0) {
      significantBits = grey ? sbit.grayscale_bits : std::max({sbit.red_bits, sbit.green_bits, sbit.blue_bits});
    }
    const int channels = type == SPNG_COLOR_TYPE_GRAYSCALE ? 1 : type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                         : type == SPNG_COLOR_TYPE_TRUECOLOR                                       ? 3
                                                                                                   : 4;
    // bKGD and tRNS as libpng holds them: grey in every channel of a grey
    // image, grey 0 for colour.
    const auto colourOf = [grey](unsigned g, unsigned r, unsigned gr, unsigned b) {
      return grey ? dibload::readers::FileColour{std::uint16_t(g), std::uint16_t(g), std::uint16_t(g), std::uint16_t(g)}
                  : dibload::readers::FileColour{std::uint16_t(r), std::uint16_t(gr), std::uint16_t(b), 0};
    };
    const dibload::readers::FileColour background = colourOf(bkgd.gray, bkgd.red, bkgd.green, bkgd.blue);
    const dibload::readers::FileColour transparent = colourOf(trns.gray, trns.red, trns.green, trns.blue);
    const dibload::readers::SampleFinisher finisher({channels, static_cast<int>(depth)},
                                                    dibload::readers::FixedGamma(gamma), significantBits,
                                                    hasBackground ? &background : nullptr,
                                                    hasTrns && !alpha ? &transparent : nullptr);
    const std::size_t rowBytes = size / height;
    for (std::uint32_t y = 0; y < height; ++y) {
      finisher.FinishRow(samples.get() + std::size_t{y} * rowBytes, width, pixels + std::size_t{height - 1 - y} * stride);
    }
    return true;
  }
  {
    const bool sixteen = depth == 16;
    const bool composite = alpha || (hasBackground && hasTrns);
    // libspng gives grey with alpha only for grey of 16 bits without an
    // alpha channel: grey-alpha comes as RGBA, its red the grey.
    const bool rgb8 = !grey && !sixteen && !composite;
    const bool greyPairs = grey && !alpha;
    const int channels = greyPairs ? 2 : rgb8 ? 3 : 4;
    const int format = greyPairs ? SPNG_FMT_GA16 : sixteen ? SPNG_FMT_RGBA16 : rgb8 ? SPNG_FMT_RGB8 : SPNG_FMT_RGBA8;
    const int flags = hasBackground && hasTrns ? SPNG_DECODE_TRNS : 0;
    std::size_t size = 0;
    if (spng_decoded_image_size(ctx, format, &size) != 0) return false;
    const std::unique_ptr<std::uint8_t[]> samples(new std::uint8_t[size]);
    if (spng_decode_image(ctx, samples.get(), size, format, flags) != 0) return false;
    if (grey) {
      for (std::uint32_t i = 0; i < 256; ++i) std::memset(table + 4 * i, static_cast<int>(i), 3);
    }
    // The background: bKGD in the file's scale and gamma, else mid-grey of
    // the display.
    unsigned bgLinear[3], bgValue[3];
    std::uint8_t bgScreen[3];
    const unsigned fileMax = sixteen ? 65535 : 255;
    const std::uint16_t fileBg[3] = {grey ? bkgd.gray : bkgd.red, grey ? bkgd.gray : bkgd.green, grey ? bkgd.gray : bkgd.blue};
    for (int k = 0; k < 3; ++k) {
      if (hasBackground) {
        bgValue[k] = std::min<unsigned>(fileBg[k], fileMax);
        const double v = bgValue[k] / static_cast<double>(fileMax);
        bgScreen[k] = static_cast<std::uint8_t>(tables != nullptr ? std::floor(255 * std::pow(v, 1 / (gamma * kScreenGamma)) + .5)
                                                                  : std::floor(255 * v + .5));
        bgLinear[k] = tables != nullptr ? static_cast<unsigned>(std::floor(fileMax * std::pow(v, 1 / gamma) + .5)) : bgValue[k];
      } else {
        // The reader's fallback: mid-grey for colour, 16 for grey.
        const unsigned level = grey ? 16 : 128;
        bgScreen[k] = static_cast<std::uint8_t>(level);
        bgValue[k] = sixteen ? level * 257 : level;
        bgLinear[k] = tables != nullptr ? static_cast<unsigned>(std::floor(fileMax * std::pow(level / 255., kScreenGamma) + .5))
                                        : bgValue[k];
      }
    }
    const int colours = grey ? 1 : 3;
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* d = pixels + std::size_t{height - 1 - y} * stride;
      if (sixteen) {
        const auto* s = reinterpret_cast<const std::uint16_t*>(samples.get()) + std::size_t{y} * width * channels;
        for (std::uint32_t x = 0; x < width; ++x, s += channels) {
          const unsigned a = composite ? s[channels - 1] : 65535;
          for (int k = 0; k < colours; ++k) {
            d[colours - 1 - k] = Composite16(s[k], a, bgLinear[k], bgScreen[k]);
          }
          d += colours;
        }
      } else {
        const std::uint8_t* s = samples.get() + std::size_t{y} * width * channels;
        for (std::uint32_t x = 0; x < width; ++x, s += channels) {
          const unsigned a = composite ? s[channels - 1] : 255;
          for (int k = 0; k < colours; ++k) {
            d[colours - 1 - k] = Composite8(s[k], a, bgLinear[k], bgScreen[k], tables);
          }
          d += colours;
        }
      }
    }
  }
  return true;
}

bool DecodeSpngPicture(const Bytes& file, Bytes* out) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return false;
  bool ok = MakePicture(ctx, file, out);
  // The reader reads on to IEND, checking every chunk after the image data;
  // libspng's decoding stops at the image's end, and reads the rest when
  // asked for one of those chunks.
  std::uint32_t texts = 0;
  if (ok) {
    const int rest = spng_get_text(ctx, nullptr, &texts);
    ok = rest == 0 || rest == SPNG_ECHUNKAVAIL;
  }
  spng_ctx_free(ctx);
  return ok;
}

volatile unsigned char sink = 0;

bool DecodeSpng(const Bytes& file) {
  thread_local Bytes picture;
  picture.clear();
  picture.shrink_to_fit();
  if (!DecodeSpngPicture(file, &picture)) return false;
  sink = static_cast<unsigned char>(sink ^ picture[picture.size() / 2]);
  return true;
}

// How many bytes of the colour table and rows the two sides make
// differently (0: the same picture), or -1 when their layouts differ.
long DifferingBytes(const Bytes& file) {
  short sourceBits = 0, continueFlag = 1;
  void* block = nullptr;
  if (dibload::readers::ReadPngImage(nullptr, file.data(), static_cast<DWORD>(file.size()), 0, &sourceBits, &block, 24,
                                     &continueFlag, nullptr) != DIBLOAD_OK) {
    if (block != nullptr) dibload::dib::FreeHeldBlock(block);
    return -1;
  }
  const auto geometry = dibload::dib::MeasureDib(dibload::dib::ReadHeader(block));
  Bytes theirs;
  long differing = -1;
  if (geometry && DecodeSpngPicture(file, &theirs) && theirs.size() == geometry->totalBytes) {
    const auto* ours = static_cast<const std::uint8_t*>(block);
    differing = 0;
    for (std::size_t i = dibload::dib::kHeaderSize; i < geometry->pixelOffset; ++i) differing += ours[i] != theirs[i];
    // The rows' samples only, not the bits that pad them.
    const std::uint64_t rowBits = std::uint64_t{geometry->width} * geometry->bits;
    for (std::uint32_t y = 0; y < geometry->height; ++y) {
      const std::size_t row = geometry->pixelOffset + std::size_t{y} * geometry->stride;
      for (std::uint64_t bit = 0; bit < rowBits; bit += 8) {
        const unsigned mask = rowBits - bit >= 8 ? 0xFFu : (0xFF00u >> (rowBits - bit)) & 0xFFu;
        differing += ((ours[row + bit / 8] ^ theirs[row + bit / 8]) & mask) != 0;
      }
    }
  }
  dibload::dib::FreeHeldBlock(block);
  return differing;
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
  {
    int same = 0;
    std::string differ;
    for (std::size_t f = 0; f < files.size(); ++f) {
      const long d = DifferingBytes(files[f]);
      if (d == 0) {
        ++same;
      } else {
        differ.append(" ").append(names[f].substr(names[f].find_last_of('/') + 1));
        differ.append("(").append(std::to_string(d)).append(")");
      }
    }
    std::printf("the same picture from both: %d of %zu files%s%s\n", same, files.size(),
                differ.empty() ? "" : each ? "; bytes apart:" : " (--each names the others)", each ? differ.c_str() : "");
  }
  std::printf("%-26s %6s %10s %10s %15s\n", "files", "count", "reader ms", "libspng ms", "reader/libspng");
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
    std::printf("%-26s %6zu %10.3f %10.3f %15.2f\n", group.name, group.files->size(), a, b, a / b);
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
