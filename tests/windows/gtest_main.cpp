// The test programs' main on Windows (tests/support/test_main.cpp's, without
// its relocation run, which is the stand-in's): standard output unbuffered,
// for a Windows program buffers it fully into a pipe, and a crash would lose
// its end.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
