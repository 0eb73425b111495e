// Every toolkit operation under the seams: each allocation failed in turn
// gives 0 and leaks nothing; blocks that move between unlock and lock change
// no result.
#include "tests/support/dib_reference.h"

namespace dibload::test {
namespace {

using dibload::testing::AllocationsCounted;
using dibload::testing::FailAllocation;

// Builds random DIBs, runs them through the toolkit's conversions and copies, and checks what
// comes back when allocations fail, when blocks move and when the source is cut short.
// Operations() is the shared table: the first two tests loop over it directly, and
// ShortBlockEntries() wraps its rows as yes-or-no checks for the third. The last test calls
// ConvertDib on its own. The fixture compares live objects around each test, so a test has to free
// each block it makes or receives.
struct Operation {
  const char* name;
  std::function<HGLOBAL(HGLOBAL)> run;
  unsigned sourceBits;
};

// sourceBits must be the depth that the operation reads, because the tests build the source DIB
// from it. The rectangle of CopyDibRect, 5 x 2 at (1, 1), lies inside both the 9 x 4 and the 13 x
// 5 sources used below.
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
    // A 24-bit DIB gets no colour table; the others get a full one, so 1, 4 and 8 bits give 2, 16
    // and 256 colours.
    const Bytes source = RandomDib(random, op.sourceBits, 9, 4, op.sourceBits == 24 ? 0 : 1u << op.sourceBits);
    HGLOBAL block = BlockOf(source);
    // Taken after the source block exists, so a difference later can only come from the operation.
    const auto live = dibload::testing::Live();
    // 0 fails nothing: this run only counts the allocations, and the count bounds the loop that
    // fails them one by one.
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
      // A failed operation must also have unlocked its source, which is checked here apart from
      // the live counts.
      EXPECT_EQ(dibload::testing::LockCount(block), 0u);
    }
    FailAllocation(0);
    // Only DitherTo1Bit is left out of this comparison; Dib24To1, also from 24 bits, is compared.
    // The bytes are read after the successful run and all the failed ones, so one comparison
    // covers them all.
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
    // Each run starts from a fresh block with the same bytes, so the two results differ only if
    // moving the blocks matters. A null result becomes an empty vector, which the still.empty()
    // check rejects; otherwise two failed runs would count as equal.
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
    // Shows that blocks really moved during the second run; without it the comparison below could
    // pass with nothing tested.
    EXPECT_GT(dibload::testing::RelocationsDone(), moves);
    dibload::testing::SetRelocationMode(false);
    EXPECT_FALSE(still.empty());
    EXPECT_EQ(moving, still);
  }
}

// A block holding the first `size` bytes of `packed` (zeros after it, when
// it is longer).
HGLOBAL ShortBlockOf(const Bytes& packed, std::size_t size) {
  // The min keeps the end iterator inside `packed`; resize then adds the zeros when `size` is
  // larger.
  Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(std::min(size, packed.size())));
  cut.resize(size, 0);
  return BlockOf(cut);
}

struct ShortBlockEntry {
  const char* name;
  unsigned sourceBits;
  // Runs the entry on `block`; false when it read a header or pixels that
  // the block does not hold (what it handed back says so).
  std::function<bool(HGLOBAL block)> refuses;
};

// Takes over the result: a block that should not exist is freed here, so it fails the caller's
// expectation without also being counted as a leak.
bool GivesNoBlock(HGLOBAL result) {
  if (result == nullptr) return true;
  GlobalFree(result);
  return false;
}

// ConvertDib from `from` to `to`: no block or a failure code, never a block
// made of bytes past the source.
ShortBlockEntry Convert(const char* name, unsigned from, short to) {
  return {name, from, [from, to](HGLOBAL block) {
            HGLOBAL result = nullptr;
            const short code = ConvertDib(block, &result, static_cast<short>(from), to, 1, 0, nullptr);
            // DIBLOAD_OK without a block counts as a refusal too. A block fails the check whatever
            // the code, and so does a code other than these three.
            return GivesNoBlock(result) && (code == DIBLOAD_OK || code == DIBLOAD_E_NO_IMAGE_MEMORY ||
                                            code == DIBLOAD_E_COLOR_REDUCTION);
          }};
}

std::vector<ShortBlockEntry> ShortBlockEntries() {
  std::vector<ShortBlockEntry> entries;
  for (const Operation& op : Operations()) {
    if (std::string(op.name) == "DuplicateBlock") continue;  // copies a block of any size: below
    // The function is copied into the lambda because `op` refers to a temporary table that is gone
    // when this function returns.
    entries.push_back({op.name, op.sourceBits, [run = op.run](HGLOBAL block) { return GivesNoBlock(run(block)); }});
  }
  for (unsigned bits : {1u, 4u, 8u, 24u}) {
    // Asks for the whole 9 x 4 picture at each depth, so the last row is needed as well, unlike
    // the inner rectangle in Operations().
    entries.push_back({"CopyDibRect", bits, [](HGLOBAL block) { return GivesNoBlock(CopyDibRect(block, 0, 0, 9, 4)); }});
  }
  entries.push_back(Convert("ConvertDib 24 to 8", 24, 8));
  entries.push_back(Convert("ConvertDib 24 to 4", 24, 4));
  entries.push_back(Convert("ConvertDib 24 to 0", 24, 0));
  entries.push_back(Convert("ConvertDib 24 to 1", 24, 1));
  entries.push_back(Convert("ConvertDib 8 to 4", 8, 4));
  entries.push_back(Convert("ConvertDib 8 to 0", 8, 0));
  entries.push_back(Convert("ConvertDib 8 to 1", 8, 1));
  entries.push_back(Convert("ConvertDib 4 to 0", 4, 0));
  entries.push_back(Convert("ConvertDib 4 to 1", 4, 1));
  entries.push_back({"DuplicateBlock", 8, [](HGLOBAL block) {
                       HGLOBAL copy = DuplicateBlock(block);
                       const bool same = copy != nullptr && BytesOf(copy) == BytesOf(block);
                       GlobalFree(copy);
                       return same;  // a copy of exactly what the block holds
                     }});
  entries.push_back({"DibColorCount and DibPixels", 8, [](HGLOBAL block) {
                       void* header = GlobalLock(block);
                       // With 40 bytes or more the entry passes without calling either function.
                       // Of the sizes the test uses, 1, 20 and 39 reach the calls.
                       const bool whole = GlobalSize(block) >= 40;
                       const bool refused = whole || (DibColorCount(header) == 0 && DibPixels(header) == nullptr);
                       GlobalUnlock(block);
                       return refused;
                     }});
  return entries;
}

TEST_F(ToolkitSeamsTest, EveryEntryRefusesABlockShorterThanItsHeaderSays) {
  std::mt19937 random(6);
  for (const ShortBlockEntry& entry : ShortBlockEntries()) {
    SCOPED_TRACE(entry.name);
    // The name alone does not tell the CopyDibRect entries apart, so the depth is traced too.
    SCOPED_TRACE(entry.sourceBits);
    const std::uint32_t colors = entry.sourceBits == 24 ? 0 : 1u << entry.sourceBits;
    const Bytes whole = RandomDib(random, entry.sourceBits, 9, 4, colors);
    // At 8 bits this is 40 + 4 * 256 = 1064, so the cuts near it fall at 1063 and 1067; at 24 bits
    // there is no table and it is 40.
    const std::size_t pixelOffset = 40 + 4 * std::size_t{colors};
    // Cut inside the header, right after it, inside the table, inside the
    // rows and one byte short of the whole.
    for (std::size_t size : {std::size_t{1}, std::size_t{20}, std::size_t{39}, std::size_t{40}, pixelOffset - 1,
                             pixelOffset + 3, whole.size() - 1}) {
      if (size == 0 || size >= whole.size()) continue;
      SCOPED_TRACE(size);
      HGLOBAL block = ShortBlockOf(whole, size);
      const Bytes before = BytesOf(block);
      EXPECT_TRUE(entry.refuses(block));
      EXPECT_EQ(BytesOf(block), before) << "the source is left as it was";
      EXPECT_EQ(dibload::testing::LockCount(block), 0u);
      GlobalFree(block);
    }
  }
}

TEST_F(ToolkitSeamsTest, ConvertDibWithNowhereForItsResultAnswersMinusEightyEight) {
  std::mt19937 random(8);
  HGLOBAL block = BlockOf(RandomDib(random, 24, 9, 4, 0));
  dibload::testing::RecordMessageBoxes(true);
  // 24 to 24 is in the list as well, so a missing output is refused even where the depth stays the
  // same. Each call asks for its message box, hence five recorded boxes.
  for (short target : {short{0}, short{1}, short{4}, short{8}, short{24}}) {
    EXPECT_EQ(ConvertDib(block, nullptr, 24, target, 0, 1, nullptr), DIBLOAD_E_NO_OUTPUT) << target;
  }
  EXPECT_EQ(Boxes().size(), 5u) << "shown once each";
  GlobalFree(block);
}

}  // namespace
}  // namespace dibload::test
