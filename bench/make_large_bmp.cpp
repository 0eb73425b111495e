// Writes a large 24-bit BMP of smooth gradients: make_large_bmp PATH [W H].
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // A width without a height is ignored: both or neither.
  const std::uint32_t width = argc > 3 ? std::uint32_t(std::atoi(argv[2])) : 8000;
  const std::uint32_t height = argc > 3 ? std::uint32_t(std::atoi(argv[3])) : 6000;
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives 15, then 16.
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t pixels = stride * height;
  std::vector<std::uint8_t> header(54, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + i] = std::uint8_t(v >> (8 * i));
  };
  header[0] = 'B';
  header[1] = 'M';
  // The pixels start at 54, after a 14-byte file header and the 40-byte info header.
  put32(2, 54 + pixels);
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  // A positive height means bottom-up rows, so y = 0 below is the bottom row.
  put32(22, height);
  header[26] = 1;
  header[28] = 24;
  put32(34, pixels);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  std::fwrite(header.data(), 1, header.size(), out);
  // One buffer serves every row; its padding bytes stay zero.
  std::vector<std::uint8_t> row(stride, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      row[3 * x] = std::uint8_t(x * 255 / width);
      row[3 * x + 1] = std::uint8_t(y * 255 / height);
      row[3 * x + 2] = std::uint8_t((x + y) & 0xFF);
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
