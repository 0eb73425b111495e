#include "tests/support/large_headers.h"

#include <cstring>

#include <zlib.h>

namespace dibload::test {
namespace {

void PutLe(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutBe32(Bytes& out, std::uint32_t value) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutChunk(Bytes& out, const char* type, const Bytes& data) {
  PutBe32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBe32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

}  // namespace

Bytes LargeBmp(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t stride = (std::uint64_t{width} + 31) / 32 * 4;
  const std::uint64_t pixels = stride * height;
  Bytes out = {'B', 'M'};
  PutLe(out, static_cast<std::uint32_t>(62 + pixels), 4);
  PutLe(out, 0, 4);
  PutLe(out, 62, 4);
  PutLe(out, 40, 4);
  PutLe(out, width, 4);
  PutLe(out, height, 4);
  PutLe(out, 1, 2);
  PutLe(out, 1, 2);
  PutLe(out, 0, 4);
  PutLe(out, static_cast<std::uint32_t>(pixels), 4);
  PutLe(out, 0, 4);
  PutLe(out, 0, 4);
  PutLe(out, 2, 4);
  PutLe(out, 2, 4);
  PutLe(out, 0, 4);
  PutLe(out, 0x00FFFFFF, 4);
  out.resize(out.size() + static_cast<std::size_t>((pixels + 1) / 2), 0);
  return out;
}

Bytes LargePng(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  PutBe32(ihdr, width);
  PutBe32(ihdr, height);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
  PutChunk(out, "IHDR", ihdr);
  // The picture's rows, really compressed: a header alone could not be
  // believed (deflate makes at most about 1,032 bytes a byte of data).
  const std::uint64_t filtered = ((std::uint64_t{width} + 7) / 8 + 1) * height;
  static const Bytes zeros(1 << 16, 0);
  Bytes data(1 << 16);
  Bytes idat;
  z_stream z{};
  deflateInit(&z, 9);
  for (std::uint64_t left = filtered;;) {
    const auto n = static_cast<uInt>(left < zeros.size() ? left : zeros.size());
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = n;
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int status;
    do {
      z.next_out = data.data();
      z.avail_out = static_cast<uInt>(data.size());
      status = deflate(&z, flush);
      idat.insert(idat.end(), data.data(), data.data() + (data.size() - z.avail_out));
    } while (z.avail_out == 0);
    if (status == Z_STREAM_END || flush == Z_FINISH) break;
  }
  deflateEnd(&z);
  PutChunk(out, "IDAT", idat);
  PutChunk(out, "IEND", {});
  return out;
}

Bytes LargeJpeg(std::uint16_t width, std::uint16_t height) {
  const auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
  const auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v); };
  Bytes table(5 + 64, 1);  // one quantisation table, all 1
  std::memcpy(table.data(), "\xFF\xDB\x00\x43\x00", 5);
  const Bytes frame = {0xFF, 0xC0, 0x00, 0x0B, 0x08, hi(height), lo(height), hi(width), lo(width), 0x01, 0x01, 0x11,
                       0x00};  // baseline, one grey component
  Bytes codes(2 * 22, 0);  // a DC and an AC table: one code of one bit, for symbol 0
  for (std::size_t t = 0; t < 2; ++t) {
    std::uint8_t* c = codes.data() + 22 * t;
    c[0] = 0xFF, c[1] = 0xC4, c[2] = 0x00, c[3] = 0x14, c[4] = static_cast<std::uint8_t>(t << 4), c[5] = 0x01;
  }
  // The scan: every block is a zero DC difference and an end of block, a
  // bit each, so that zero bytes are a whole flat picture (a header alone
  // could not be believed: a JPEG makes at most about 1,024 pixels a byte).
  Bytes scan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  scan.resize(scan.size() + static_cast<std::size_t>(std::uint64_t{width} * height / 256 + 1), 0);
  scan.insert(scan.end(), {0xFF, 0xD9});
  Bytes out = {0xFF, 0xD8};
  for (const Bytes* part : std::initializer_list<const Bytes*>{&table, &frame, &codes, &scan}) out.insert(out.end(), part->begin(), part->end());
  return out;
}

Bytes LargeGif(std::uint16_t width, std::uint16_t height) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  PutLe(out, width, 2);
  PutLe(out, height, 2);
  out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // a 2-entry global table
  out.push_back(0x2C);
  PutLe(out, 0, 2);
  PutLe(out, 0, 2);
  PutLe(out, width, 2);
  PutLe(out, height, 2);
  out.push_back(0);
  out.push_back(2);  // minimum code size
  // LZW makes fewer than 4,096 pixels a byte: the data a canvas of this
  // size needs to be believed.
  const std::uint64_t dataBytes = std::uint64_t{width} * height / 4096 + 1;
  for (std::uint64_t left = dataBytes; left > 0;) {
    const auto n = static_cast<std::uint8_t>(left < 255 ? left : 255);
    out.push_back(n);
    out.resize(out.size() + n, 0x55);
    left -= n;
  }
  out.push_back(0);
  out.push_back(0x3B);
  return out;
}

}  // namespace dibload::test
