// The colour quantiser's quality and speed on photographs, beside pngquant
// and ImageMagick run on the same images in the same run: PSNR against the
// original and milliseconds per image, at 256 and 16 colours, with and
// without error diffusion.
//
//   quantize_quality PHOTO.png...
//
// The peers are found on PATH (pngquant; ImageMagick's convert-im6.q16 or
// convert); a missing one is reported and left out.
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

double Now() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool Run(const std::vector<std::string>& args) {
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
  waitpid(pid, &status, 0);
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

constexpr int kRepeat = 5;

Figure Ours(const Rgb& original, int colors, bool dither) {
  HGLOBAL source = BlockOf(original);
  std::vector<double> times;
  Figure f;
  for (int i = 0; i < kRepeat; ++i) {
    HGLOBAL result = nullptr;
    const double start = Now();
    const short code = ConvertDib(source, &result, 24, colors == 256 ? 8 : 4, dither ? 1 : 0, 0, nullptr);
    times.push_back(Now() - start);
    if (code == DIBLOAD_OK && result != nullptr) {
      f.psnr = Psnr(original, PictureOf(result));
      f.ok = true;
    }
    if (result != nullptr) GlobalFree(result);
  }
  GlobalFree(source);
  std::sort(times.begin(), times.end());
  f.ms = times[times.size() / 2];
  return f;
}

Figure Peer(const Rgb& original, const std::vector<std::string>& command, const std::string& output) {
  std::vector<double> times;
  Figure f;
  for (int i = 0; i < kRepeat; ++i) {
    std::filesystem::remove(output);
    const double start = Now();
    const bool ran = Run(command);
    times.push_back(Now() - start);
    Rgb back;
    if (ran && ReadPng(output, &back)) {
      f.psnr = Psnr(original, back);
      f.ok = true;
    }
  }
  std::sort(times.begin(), times.end());
  f.ms = times[times.size() / 2];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quantize_quality PHOTO.png...\n");
    return 2;
  }
  // DIBLOAD_PEERS=0 leaves the peers out (for profiling the quantiser alone).
  const bool peers = std::getenv("DIBLOAD_PEERS") == nullptr || std::strcmp(std::getenv("DIBLOAD_PEERS"), "0") != 0;
  const std::string pngquant = peers ? Found({"pngquant"}) : "";
  const std::string magick = peers ? Found({"convert-im6.q16", "convert"}) : "";
  if (pngquant.empty()) std::printf("pngquant: not found, left out\n");
  if (magick.empty()) std::printf("ImageMagick: not found, left out\n");
  const std::string out = (std::filesystem::temp_directory_path() / "dibload_quantize_peer.png").string();

  std::printf("| image | colours | dither | dibload dB | ms | pngquant dB | ms | ImageMagick dB | ms |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  double sums[2][2][6] = {};
  int images = 0;
  for (int a = 1; a < argc; ++a) {
    Rgb original;
    if (!ReadPng(argv[a], &original)) {
      std::printf("%s: cannot be read\n", argv[a]);
      continue;
    }
    ++images;
    const std::string name = std::filesystem::path(argv[a]).stem().string();
    for (int c = 0; c < 2; ++c) {
      const int colors = c == 0 ? 256 : 16;
      for (int d = 0; d < 2; ++d) {
        const bool dither = d == 1;
        const Figure ours = Ours(original, colors, dither);
        Figure pq, im;
        if (!pngquant.empty()) {
          std::vector<std::string> cmd = {pngquant, "--force", "--output", out, "--speed", "4"};
          if (!dither) cmd.push_back("--nofs");
          cmd.push_back(std::to_string(colors));
          cmd.push_back(argv[a]);
          pq = Peer(original, cmd, out);
        }
        if (!magick.empty()) {
          std::vector<std::string> cmd = {magick, argv[a]};
          if (dither) {
            cmd.insert(cmd.end(), {"-dither", "FloydSteinberg"});
          } else {
            cmd.push_back("+dither");
          }
          cmd.insert(cmd.end(), {"-colors", std::to_string(colors), "-type", "TrueColor", "-depth", "8", "png24:" + out});
          im = Peer(original, cmd, out);
        }
        std::printf("| %s | %d | %s | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f |\n", name.c_str(), colors,
                    dither ? "yes" : "no", ours.psnr, ours.ms, pq.psnr, pq.ms, im.psnr, im.ms);
        const double figures[6] = {ours.psnr, ours.ms, pq.psnr, pq.ms, im.psnr, im.ms};
        for (int k = 0; k < 6; ++k) sums[c][d][k] += figures[k];
      }
    }
  }
  if (images == 0) return 1;
  for (int c = 0; c < 2; ++c) {
    for (int d = 0; d < 2; ++d) {
      const double* s = sums[c][d];
      std::printf("| mean of %d | %d | %s | %.2f | %.1f | %.2f | %.1f | %.2f | %.1f |\n", images, c == 0 ? 256 : 16,
                  d ? "yes" : "no", s[0] / images, s[1] / images, s[2] / images, s[3] / images, s[4] / images,
                  s[5] / images);
    }
  }
  return 0;
}
