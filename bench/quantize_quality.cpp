// The colour quantiser's quality and speed, like beside like in one run:
// in the process, ConvertDib against libimagequant (speed 4, as pngquant's
// --speed 4), from pixels in memory to the reduced picture; as whole
// programs that read a PNG and write one, `dibload convert` against
// pngquant. PSNR against the original and medians of interleaved runs, at
// 256 and 16 colours, with and without error diffusion. Times are CPU
// milliseconds (of this process, or of the program's), on one core: the
// machine may be busy, and libimagequant runs with OMP_NUM_THREADS=1.
//
//   quantize_quality [--tool PATH/TO/dibload] IMAGE.png...
//
// pngquant is found on PATH; without it, or without --tool, the programs'
// columns are left empty.
#include <libimagequant.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dibload/dibload.h>

namespace {

struct Rgb {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // r, g, b; top row first
};

bool ReadPng(const std::string& path, Rgb* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out->width = image.width;
  out->height = image.height;
  out->pixels.resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

HGLOBAL BlockOf(const Rgb& image) {
  const std::uint32_t stride = (image.width * 3 + 3) / 4 * 4;
  HGLOBAL block = GlobalAlloc(GHND, 40 + std::size_t{stride} * image.height);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER h{40, LONG(image.width), LONG(image.height), 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  std::memcpy(p, &h, sizeof h);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.pixels.data() + std::size_t{y} * image.width * 3;
    std::uint8_t* row = p + 40 + std::size_t{image.height - 1 - y} * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      row[3 * x] = in[3 * x + 2];
      row[3 * x + 1] = in[3 * x + 1];
      row[3 * x + 2] = in[3 * x];
    }
  }
  GlobalUnlock(block);
  return block;
}

// The colours of a palette block as an image.
Rgb PictureOf(HGLOBAL block) {
  const auto* p = static_cast<const std::uint8_t*>(GlobalLock(block));
  BITMAPINFOHEADER h;
  std::memcpy(&h, p, sizeof h);
  const std::uint8_t* pixels = static_cast<const std::uint8_t*>(DibPixels(p));
  const std::uint32_t stride = (std::uint32_t(h.biWidth) * h.biBitCount + 31) / 32 * 4;
  Rgb out{std::uint32_t(h.biWidth), std::uint32_t(h.biHeight), {}};
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* row = pixels + std::size_t{out.height - 1 - y} * stride;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const unsigned index = h.biBitCount == 8 ? row[x] : (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
      const std::uint8_t* q = p + 40 + 4 * index;
      out.pixels.insert(out.pixels.end(), {q[2], q[1], q[0]});
    }
  }
  GlobalUnlock(block);
  return out;
}

double Psnr(const Rgb& a, const Rgb& b) {
  if (a.pixels.size() != b.pixels.size()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.pixels.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// CPU milliseconds of this process.
double Now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double Milliseconds(const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; }

// Runs the program; its CPU milliseconds in *ms when given.
bool Run(const std::vector<std::string>& args, double* ms = nullptr) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (ms != nullptr) *ms = Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Found(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (Run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"})) return name;
  }
  return "";
}

struct Figure {
  double psnr = 0, ms = 0;
  bool ok = false;
};

// Median of the times, PSNR of the last picture.
struct Timing {
  std::vector<double> times;
  Figure figure;
  Figure Done() {
    if (!times.empty()) {
      std::sort(times.begin(), times.end());
      figure.ms = times[times.size() / 2];
    }
    return figure;
  }
};

void OursOnce(const Rgb& original, HGLOBAL source, int colors, bool dither, Timing* t) {
  HGLOBAL result = nullptr;
  const double start = Now();
  const short code = ConvertDib(source, &result, 24, colors == 256 ? 8 : 4, dither ? 1 : 0, 0, nullptr);
  t->times.push_back(Now() - start);
  if (code == DIBLOAD_OK && result != nullptr) {
    t->figure.psnr = Psnr(original, PictureOf(result));
    t->figure.ok = true;
  }
  if (result != nullptr) GlobalFree(result);
}

// libimagequant from RGBA pixels in memory to indices and palette, as
// pngquant --speed 4 runs it (with --nofs: dithering level 0).
void ImagequantOnce(const Rgb& original, const std::vector<std::uint8_t>& rgba, int colors, bool dither, Timing* t) {
  std::vector<std::uint8_t> indices(std::size_t{original.width} * original.height);
  const double start = Now();
  liq_attr* attr = liq_attr_create();
  liq_set_max_colors(attr, colors);
  liq_set_speed(attr, 4);
  liq_image* image = liq_image_create_rgba(attr, rgba.data(), int(original.width), int(original.height), 0);
  liq_result* result = nullptr;
  bool ok = image != nullptr && liq_image_quantize(image, attr, &result) == LIQ_OK;
  if (ok) {
    liq_set_dithering_level(result, dither ? 1.0f : 0.0f);
    ok = liq_write_remapped_image(result, image, indices.data(), indices.size()) == LIQ_OK;
  }
  const liq_palette* palette = ok ? liq_get_palette(result) : nullptr;
  t->times.push_back(Now() - start);
  if (palette != nullptr) {
    Rgb back{original.width, original.height, {}};
    back.pixels.reserve(original.pixels.size());
    for (const std::uint8_t index : indices) {
      const liq_color& c = palette->entries[index];
      back.pixels.insert(back.pixels.end(), {c.r, c.g, c.b});
    }
    t->figure.psnr = Psnr(original, back);
    t->figure.ok = true;
  }
  if (result != nullptr) liq_result_destroy(result);
  if (image != nullptr) liq_image_destroy(image);
  liq_attr_destroy(attr);
}

// A program that writes a PNG to `output`; the PSNR of what it wrote.
void ProgramOnce(const Rgb& original, const std::vector<std::string>& command, const std::string& output, Timing* t) {
  std::filesystem::remove(output);
  double ms = 0;
  const bool ran = Run(command, &ms);
  t->times.push_back(ms);
  Rgb back;
  if (ran && ReadPng(output, &back)) {
    t->figure.psnr = Psnr(original, back);
    t->figure.ok = true;
  }
}

// Fewer runs of large images, whose times vary less.
int RepeatsFor(const Rgb& image) { return image.pixels.size() > 3 * 2000000 ? 3 : 7; }

std::string Cell(const Figure& f, bool dB) {
  char text[32];
  if (!f.ok) return "-";
  std::snprintf(text, sizeof text, dB ? "%.2f" : "%.1f", dB ? f.psnr : f.ms);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // One thread for libimagequant's OpenMP, read when the runtime starts: set
  // it and start again.
  if (std::getenv("OMP_NUM_THREADS") == nullptr) {
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
  }
  std::string tool;
  std::vector<std::string> images;
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--tool") == 0 && a + 1 < argc) {
      tool = argv[++a];
    } else {
      images.emplace_back(argv[a]);
    }
  }
  if (images.empty()) {
    std::fprintf(stderr, "usage: quantize_quality [--tool PATH/TO/dibload] IMAGE.png...\n");
    return 2;
  }
  // DIBLOAD_PEERS=0 leaves the programs out (for profiling the quantiser alone).
  const bool programs = std::getenv("DIBLOAD_PEERS") == nullptr || std::strcmp(std::getenv("DIBLOAD_PEERS"), "0") != 0;
  const std::string pngquant = programs ? Found({"pngquant"}) : "";
  if (programs && pngquant.empty()) std::printf("pngquant: not found, left out\n");
  if (programs && tool.empty()) std::printf("dibload (the tool): no --tool given, left out\n");
  // Files of this run's own: two runs at once must not time or score each other's pictures.
  const auto temp = std::filesystem::temp_directory_path();
  const std::string run = std::to_string(getpid());
  const std::string peerOut = (temp / ("dibload_quantize_peer_" + run + ".png")).string();
  const std::string toolOut = (temp / ("dibload_quantize_tool_" + run + ".png")).string();

  std::printf("| image | colours | diffusion | dibload dB | libimagequant dB | dibload ms | libimagequant ms | ratio |"
              " dibload program dB | ms | pngquant dB | ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  double sums[2][2][8] = {};
  int counted = 0;
  for (const std::string& path : images) {
    Rgb original;
    if (!ReadPng(path, &original)) {
      std::printf("%s: cannot be read\n", path.c_str());
      continue;
    }
    ++counted;
    const std::string name = std::filesystem::path(path).stem().string();
    HGLOBAL source = BlockOf(original);
    std::vector<std::uint8_t> rgba;
    rgba.reserve(original.pixels.size() / 3 * 4);
    for (std::size_t i = 0; i < original.pixels.size(); i += 3) {
      rgba.insert(rgba.end(), {original.pixels[i], original.pixels[i + 1], original.pixels[i + 2], 255});
    }
    const int repeats = RepeatsFor(original);
    for (int c = 0; c < 2; ++c) {
      const int colors = c == 0 ? 256 : 16;
      for (int d = 0; d < 2; ++d) {
        const bool dither = d == 1;
        std::vector<std::string> quant = {pngquant, "--force", "--output", peerOut, "--speed", "4"};
        if (!dither) quant.push_back("--nofs");
        quant.insert(quant.end(), {std::to_string(colors), path});
        const std::vector<std::string> ours = {tool,      "convert", path, toolOut, "--bits", colors == 256 ? "8" : "4",
                                               "--option", dither ? "1" : "0", "--quiet"};
        Timing us, liq, usProgram, quantProgram;
        // Each pair interleaved, so that the machine's moods fall on both.
        // The programs run after the calls in the process, not between
        // them: after a fork every page that the process then writes takes
        // a fault (its copy-on-write mark is cleared), and only the call that
        // followed the programs would pay for it.
        for (int i = 0; i < repeats; ++i) {
          OursOnce(original, source, colors, dither, &us);
          ImagequantOnce(original, rgba, colors, dither, &liq);
        }
        for (int i = 0; i < repeats; ++i) {
          if (!tool.empty()) ProgramOnce(original, ours, toolOut, &usProgram);
          if (!pngquant.empty()) ProgramOnce(original, quant, peerOut, &quantProgram);
        }
        const Figure f[4] = {us.Done(), liq.Done(), usProgram.Done(), quantProgram.Done()};
        std::printf("| %s | %d | %s | %s | %s | %s | %s | %.3f | %s | %s | %s | %s |\n", name.c_str(), colors,
                    dither ? "yes" : "no", Cell(f[0], true).c_str(), Cell(f[1], true).c_str(),
                    Cell(f[0], false).c_str(), Cell(f[1], false).c_str(), f[1].ms > 0 ? f[0].ms / f[1].ms : 0.0,
                    Cell(f[2], true).c_str(), Cell(f[2], false).c_str(), Cell(f[3], true).c_str(),
                    Cell(f[3], false).c_str());
        std::fflush(stdout);
        const double figures[8] = {f[0].psnr, f[1].psnr, f[0].ms, f[1].ms, f[2].psnr, f[2].ms, f[3].psnr, f[3].ms};
        for (int k = 0; k < 8; ++k) sums[c][d][k] += figures[k];
      }
    }
    GlobalFree(source);
  }
  std::filesystem::remove(peerOut);
  std::filesystem::remove(toolOut);
  if (counted < 2) return counted == 0 ? 1 : 0;
  for (int c = 0; c < 2; ++c) {
    for (int d = 0; d < 2; ++d) {
      const double* s = sums[c][d];
      std::printf("| mean of %d | %d | %s | %.2f | %.2f | %.1f | %.1f | %.3f | %.2f | %.1f | %.2f | %.1f |\n", counted,
                  c == 0 ? 256 : 16, d ? "yes" : "no", s[0] / counted, s[1] / counted, s[2] / counted,
                  s[3] / counted, s[3] > 0 ? s[2] / s[3] : 0.0, s[4] / counted, s[5] / counted, s[6] / counted,
                  s[7] / counted);
    }
  }
  return 0;
}
