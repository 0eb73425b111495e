// What the floor programs share: the file read into memory once, then
// decoded `repeat` times, the median and least milliseconds printed.
//   PROGRAM FILE [repeat]
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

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
