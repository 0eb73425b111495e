// Every toolkit operation under the seams: each allocation failed in turn
// gives 0 and leaks nothing; blocks that move between unlock and lock change
// no result.
#include "tests/support/dib_reference.h"

namespace dibload::test {
namespace {

using dibload::testing::AllocationsCounted;
using dibload::testing::FailAllocation;

struct Operation {
  const char* name;
  std::function<HGLOBAL(HGLOBAL)> run;
  unsigned sourceBits;
};

std::vector<Operation> Operations() {
  return {
      {"Dib1To4", Dib1To4, 1},   {"Dib4To8", Dib4To8, 4},     {"Dib8To24", Dib8To24, 8},
      {"Dib1To8", Dib1To8, 1},   {"Dib1To24", Dib1To24, 1},   {"Dib4To24", Dib4To24, 4},
      {"DitherTo1Bit", DitherTo1Bit, 24}, {"Dib24To1", Dib24To1, 24}, {"Dib8To1", Dib8To1, 8},
      {"Dib4To1", Dib4To1, 4},   {"DuplicateBlock", DuplicateBlock, 8},
      {"CopyDibRect", [](HGLOBAL b) { return CopyDibRect(b, 1, 1, 5, 2); }, 4},
  };
}

class ToolkitSeamsTest : public LeakCheckedTest {};

TEST_F(ToolkitSeamsTest, EachAllocationFailedInTurnGivesZeroAndLeaksNothing) {
  std::mt19937 random(2);
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    const Bytes source = RandomDib(random, op.sourceBits, 9, 4, op.sourceBits == 24 ? 0 : 1u << op.sourceBits);
    HGLOBAL block = BlockOf(source);
    const auto live = dibload::testing::Live();
    FailAllocation(0);
    HGLOBAL fine = op.run(block);
    const long allocations = AllocationsCounted();
    ASSERT_NE(fine, nullptr);
    GlobalFree(fine);
    EXPECT_GE(allocations, 1);
    for (long n = 1; n <= allocations; ++n) {
      FailAllocation(n);
      EXPECT_EQ(op.run(block), nullptr) << "allocation " << n << " of " << allocations;
      EXPECT_EQ(dibload::testing::Live(), live) << "allocation " << n;
      EXPECT_EQ(dibload::testing::LockCount(block), 0u);
    }
    FailAllocation(0);
    if (op.sourceBits != 24 || std::string(op.name) != "DitherTo1Bit") {
      EXPECT_EQ(BytesOf(block), source) << "failures leave the source as it was";
    }
    GlobalFree(block);
  }
}

TEST_F(ToolkitSeamsTest, BlocksThatMoveBetweenUnlockAndLockChangeNoResult) {
  std::mt19937 random(4);
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    const Bytes source = RandomDib(random, op.sourceBits, 13, 5, op.sourceBits == 24 ? 0 : 1u << op.sourceBits);
    auto run = [&] {
      HGLOBAL block = BlockOf(source);
      HGLOBAL result = op.run(block);
      Bytes bytes = result ? BytesOf(result) : Bytes{};
      GlobalFree(result);
      GlobalFree(block);
      return bytes;
    };
    const Bytes still = run();
    dibload::testing::SetRelocationMode(true);
    const long moves = dibload::testing::RelocationsDone();
    const Bytes moving = run();
    EXPECT_GT(dibload::testing::RelocationsDone(), moves);
    dibload::testing::SetRelocationMode(false);
    EXPECT_FALSE(still.empty());
    EXPECT_EQ(moving, still);
  }
}

}  // namespace
}  // namespace dibload::test
