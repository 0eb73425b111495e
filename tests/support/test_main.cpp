// The main of every GoogleTest binary. With --relocate-blocks the whole run
// has every unlocked movable block move before its next lock (the stand-in's
// relocation mode, put back on by every test's seam reset), so that an
// address kept past an unlock is a use after free that the address
// sanitizer reports, whichever test it hides in.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/testing.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--relocate-blocks") == 0) {
      dibload::testing::SetRelocationModeDefault(true);
      dibload::testing::ResetSeams();
      std::printf("Every unlocked block moves before its next lock.\n");
    } else {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
  }
  std::error_code ignored;
  const std::filesystem::path temporary =
      std::filesystem::temp_directory_path(ignored) / ("dibload_tests_" + std::to_string(getpid()));
  std::filesystem::create_directories(temporary, ignored);
  setenv("TMPDIR", temporary.c_str(), 1);
  const int failed = RUN_ALL_TESTS();
  std::filesystem::remove_all(temporary, ignored);
  if (dibload::testing::RelocationsDone() > 0) std::printf("%ld moves of a block.\n", dibload::testing::RelocationsDone());
  return failed;
}
