// What the floor programs share: the file read into memory once, then
// decoded `repeat` times, the median and least milliseconds printed.
//   PROGRAM FILE [repeat]
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

// A new zero-filled image, had the way the library's stand-in has its global
// blocks, so that a floor pays for fresh memory what a load pays: from 32 MiB
// on, a mapping that starts on a 2 MiB boundary with huge pages asked for;
// below, calloc.
class FreshImage {
 public:
  explicit FreshImage(std::size_t bytes) : bytes_(bytes) {
    if (bytes_ < kMappedFrom) {
      data_ = static_cast<unsigned char*>(std::calloc(bytes_ == 0 ? 1 : bytes_, 1));
      return;
    }
    const std::size_t length = Length();
    void* raw = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHuge - 1) / kHuge * kHuge;
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + length + kHuge;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    data_ = reinterpret_cast<unsigned char*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(data_, length, MADV_HUGEPAGE);
#endif
  }
  ~FreshImage() {
    if (data_ == nullptr) return;
    if (bytes_ < kMappedFrom) {
      std::free(data_);
    } else {
      munmap(data_, Length());
    }
  }
  FreshImage(const FreshImage&) = delete;
  FreshImage& operator=(const FreshImage&) = delete;
  unsigned char* data() const { return data_; }

 private:
  static constexpr std::size_t kMappedFrom = std::size_t{32} << 20;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  std::size_t Length() const { return (bytes_ + 4095) / 4096 * 4096; }
  std::size_t bytes_;
  unsigned char* data_ = nullptr;
};

// `decode(file)` decodes once, into a new image, and answers whether it could.
template <class Decode>
int FloorMain(int argc, char** argv, const char* label, Decode decode) {
  if (argc < 2) return 2;
  const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> ms;
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!decode(file)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s median ms: %.3f\n%s min ms: %.3f\n", label, ms[ms.size() / 2], label, ms.front());
  return 0;
}
