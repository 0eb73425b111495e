// The main of every GoogleTest binary. With --relocate-blocks the whole run
// has every unlocked movable block move before its next lock (the stand-in's
// relocation mode, put back on by every test's seam reset), so that an
// address kept past an unlock is a use after free that the address
// sanitizer reports, whichever test it hides in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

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
  const int failed = RUN_ALL_TESTS();
  if (dibload::testing::RelocationsDone() > 0) std::printf("%ld moves of a block.\n", dibload::testing::RelocationsDone());
  return failed;
}
