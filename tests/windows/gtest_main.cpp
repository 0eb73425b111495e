// The test programs' main on Windows: standard output unbuffered (a Windows
// program buffers it fully into a pipe, and a crash would lose its end).
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
