// The stand-in's global memory and its seams: what the toolkit and the
// readers rely on.
#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;
using dibload::testing::LockCount;

// Checks global memory from allocation to freeing: sizes, zero fill, lock counts, finding a handle
// from its pointer, relocation and readability, and then what happens when allocations fail. The
// tests follow the order a caller must keep: allocate, lock to get a pointer, unlock as often as
// locked, free. A pointer is good only while its block is locked, which the relocation tests show
// by moving blocks between locks. Relocation and allocation failure are switches outside the
// blocks themselves, so the tests set them around the calls they are meant for. The last test runs
// whole sequences of calls with one record allocation after another made to fail.
class GlobalMemoryTest : public LeakCheckedTest {};

TEST_F(GlobalMemoryTest, BlocksAreZeroFilledAndAtLeastTheSizeAskedFor) {
  // The last two sizes are mapped from the kernel rather than taken from the heap.
  for (SIZE_T size : {1u, 40u, 4097u, 1u << 20, 32u << 20, (33u << 20) + 12345}) {
    HGLOBAL block = GlobalAlloc(GHND, size);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(GlobalSize(block), size);
    auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; }));
    // Comes after the check for zeros, which it would spoil, and touches each byte up to the size
    // asked for, not just the first page.
    std::memset(p, 0xAB, size);  // the whole size is ours to write
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), nullptr);
  }
}

TEST_F(GlobalMemoryTest, SizesThatNoBlockCanHaveGiveNoHandle) {
  EXPECT_EQ(GlobalAlloc(GHND, SIZE_T{1} << 31), nullptr);
}

TEST_F(GlobalMemoryTest, NoBytesGiveADiscardedBlockThatLocksToNull) {
  // What the system gives for a movable block of no bytes.
  HGLOBAL block = GlobalAlloc(GHND, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalSize(block), 0u);
  EXPECT_EQ(GlobalLock(block), nullptr);
  // A lock that gives null is not counted, so there is nothing to undo and the unlock returns 0.
  EXPECT_EQ(LockCount(block), 0u);
  EXPECT_EQ(GlobalUnlock(block), 0);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(GlobalMemoryTest, LocksAreCountedAndANullHandleLocksToNull) {
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  HGLOBAL block = GlobalAlloc(GHND, 16);
  void* first = GlobalLock(block);
  void* second = GlobalLock(block);
  EXPECT_EQ(first, second);
  EXPECT_EQ(LockCount(block), 2u);
  // GlobalUnlock returns nonzero while locks remain and 0 once the last is gone, so 0 is not a
  // sign of failure here.
  EXPECT_NE(GlobalUnlock(block), 0) << "still locked once";
  EXPECT_EQ(GlobalUnlock(block), 0);
  EXPECT_EQ(LockCount(block), 0u);
  EXPECT_EQ(GlobalUnlock(block), 0) << "an unlocked block stays at 0";
  GlobalFree(block);
}

TEST_F(GlobalMemoryTest, HandleComesBackFromTheFirstByteOnly) {
  HGLOBAL block = GlobalAlloc(GHND, 64);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  EXPECT_EQ(GlobalHandle(p), block);
  // Only the address that GlobalLock returned leads back to the handle; a pointer that has been
  // moved on by even one byte does not.
  EXPECT_EQ(GlobalHandle(p + 1), nullptr);
  EXPECT_EQ(GlobalHandle(nullptr), nullptr);
  GlobalUnlock(block);
  GlobalFree(block);
  EXPECT_EQ(GlobalSize(block), 0u) << "a freed handle is unknown";
  EXPECT_EQ(GlobalLock(block), nullptr);
}

TEST_F(GlobalMemoryTest, RelocationModeMovesEveryUnlockedBlockBeforeItsNextLock) {
  HGLOBAL block = GlobalAlloc(GHND, 100);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  // The last byte is marked, so a move that copied too little would lose it.
  p[99] = 7;
  GlobalUnlock(block);
  dibload::testing::SetRelocationMode(true);
  const long movesBefore = dibload::testing::RelocationsDone();
  auto* moved = static_cast<std::uint8_t*>(GlobalLock(block));
  // The block is already locked, so this second lock must return the same address and add no move:
  // the two locks together count one.
  auto* again = static_cast<std::uint8_t*>(GlobalLock(block));
  EXPECT_EQ(dibload::testing::RelocationsDone(), movesBefore + 1) << "a locked block stays put";
  EXPECT_EQ(moved, again);
  EXPECT_EQ(moved[99], 7) << "the contents move along";
  EXPECT_EQ(GlobalHandle(moved), block);
  GlobalUnlock(block);
  GlobalUnlock(block);
  GlobalFree(block);
}

TEST_F(GlobalMemoryTest, LargeBlocksMoveWithTheirContents) {
  // An odd size just above 33 MB, so the end of the block does not fall on a page boundary.
  const SIZE_T size = (33u << 20) + 3;
  HGLOBAL block = GlobalAlloc(GHND, size);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  ASSERT_NE(p, nullptr);
  // The term i / 4096 shifts the pattern by one from page to page. Without it all pages would be
  // alike, since 4096 * 7 is a multiple of 256, and pages copied in the wrong order could not be
  // told apart.
  for (SIZE_T i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  GlobalUnlock(block);
  dibload::testing::SetRelocationMode(true);
  auto* moved = static_cast<std::uint8_t*>(GlobalLock(block));
  dibload::testing::SetRelocationMode(false);
  ASSERT_NE(moved, nullptr);
  bool same = true;
  // Gathers the result in one flag, so a bad copy gives one failure and not millions.
  for (SIZE_T i = 0; i < size; ++i) same = same && moved[i] == static_cast<std::uint8_t>(i * 7 + i / 4096);
  EXPECT_TRUE(same);
  EXPECT_EQ(GlobalHandle(moved), block);
  EXPECT_EQ(GlobalSize(block), size);
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(GlobalMemoryTest, TheNthAllocationFailsGlobalAndHeapAlike) {
  FailAllocation(2);
  HGLOBAL first = GlobalAlloc(GHND, 8);
  HGLOBAL second = GlobalAlloc(GHND, 8);
  HGLOBAL third = GlobalAlloc(GHND, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr) << "only the nth fails unless asked otherwise";
  // The failed call is counted as well: two successes and one failure make 3.
  EXPECT_EQ(dibload::testing::AllocationsCounted(), 3);
  // Counting starts afresh, and with false the failure lasts: the first allocation fails and so
  // does the one after it, which the next two checks need.
  FailAllocation(1, false);
  EXPECT_EQ(GlobalAlloc(GHND, 8), nullptr);
  EXPECT_EQ(TMemAccess::operator new(sizeof(TMemAccess), std::nothrow), nullptr) << "the heap counts too";
  // Ends the lasting failure before the cleanup; otherwise it would also hit later allocations.
  // The second handle is null, so only two blocks are freed.
  FailAllocation(0);
  GlobalFree(first);
  GlobalFree(third);
}

TEST_F(GlobalMemoryTest, ReadabilityEndsWithTheBlockAndHoldsForOtherMappedMemory) {
  HGLOBAL block = GlobalAlloc(GHND, 40);
  auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
  EXPECT_EQ(IsBadReadPtr(p, 40), 0);
  // Readability ends at the 40 bytes asked for, even if the memory behind them happens to be
  // mapped. The next check crosses the same end from the last byte.
  EXPECT_NE(IsBadReadPtr(p, 41), 0);
  EXPECT_NE(IsBadReadPtr(p + 39, 2), 0);
  EXPECT_NE(IsBadReadPtr(nullptr, 1), 0);
  const char onTheStack[64] = {};
  EXPECT_EQ(IsBadReadPtr(onTheStack, sizeof onTheStack), 0);
  EXPECT_NE(IsBadReadPtr(reinterpret_cast<const void*>(std::uintptr_t{16}), 4), 0);
  GlobalUnlock(block);
  GlobalFree(block);
}

TEST_F(GlobalMemoryTest, ThreadsCanAllocateLockAndFreeAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        HGLOBAL block = GlobalAlloc(GHND, 32 + i);
        auto* p = static_cast<std::uint8_t*>(GlobalLock(block));
        p[i] = 1;
        EXPECT_EQ(GlobalHandle(p), block);
        GlobalUnlock(block);
        GlobalFree(block);
      }
    });
  }
  // Threads must be joined before the vector goes, since destroying a joinable std::thread ends
  // the program, and before the fixture's teardown.
  for (auto& thread : threads) thread.join();
}

// Each call of the stand-in that keeps records, with the records failed in
// turn: the call fails as the system's does and leaves nothing behind.
TEST_F(GlobalMemoryTest, EveryCallFailsAsTheSystemsDoesWhenItsRecordsCannotBeHad) {
  // run is called again for each failure in turn, so it must cope with a null from any creating
  // call and release only what it did get.
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const auto lockAndFree = [](HGLOBAL block) {
    if (block == nullptr) return;
    // Once the block exists, locking it must succeed even when a record allocation fails, also in
    // relocation mode, where the lock would move it.
    EXPECT_NE(GlobalLock(block), nullptr);
    GlobalUnlock(block);
    // Two locks in one line, hence the two unlocks after it.
    EXPECT_EQ(GlobalLock(block), GlobalLock(block)) << "locked, a block stays put";
    GlobalUnlock(block);
    GlobalUnlock(block);
    EXPECT_EQ(GlobalFree(block), nullptr);
  };
  const Case cases[] = {
      {"GlobalAlloc, GlobalLock, GlobalFree", [&] { lockAndFree(GlobalAlloc(GHND, 64)); }},
      {"the same moving", [&] {
         dibload::testing::SetRelocationMode(true);
         lockAndFree(GlobalAlloc(GHND, 64));
         dibload::testing::SetRelocationMode(false);
       }},
      {"GetDC, ReleaseDC", [] {
         HDC dc = GetDC(nullptr);
         if (dc != nullptr) EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
       }},
      {"CreatePalette, SelectPalette, RealizePalette", [] {
         // The LOGPALETTE as raw little-endian bytes: version 0x300, count 3, then three entries
         // of four bytes.
         std::uint8_t storage[4 + 4 * 3] = {0x00, 0x03, 3, 0, 10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0};
         HPALETTE palette = CreatePalette(reinterpret_cast<const LOGPALETTE*>(storage));
         HDC dc = GetDC(nullptr);
         if (palette != nullptr && dc != nullptr) {
           HPALETTE previous = SelectPalette(dc, palette, 0);
           EXPECT_NE(previous, nullptr);
           RealizePalette(dc);
           // The former palette goes back in before the new one is deleted, so that it is not
           // deleted while still selected.
           SelectPalette(dc, previous, 0);
         }
         if (dc != nullptr) ReleaseDC(nullptr, dc);
         if (palette != nullptr) EXPECT_EQ(DeleteObject(palette), 1);
       }},
      {"CreateDIBitmap, GetDIBits", [] {
         const Bytes dib = PackedDib({.width = 3, .height = 2, .bits = 8, .clrUsed = 2}, ColorTable({0x102030, 0xFFFFFF}),
                                     {0, 1, 0, 0, 1, 1, 0, 0});
         HDC dc = GetDC(nullptr);
         HBITMAP bitmap = CreateDIBitmap(dc, reinterpret_cast<const BITMAPINFOHEADER*>(dib.data()), CBM_INIT,
                                         dib.data() + 48, reinterpret_cast<const BITMAPINFO*>(dib.data()), DIB_RGB_COLORS);
         if (bitmap != nullptr) {
           std::vector<std::uint8_t> info(40 + 4 * 256);
           BITMAPINFOHEADER h{40, 3, 2, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
           std::memcpy(info.data(), &h, sizeof h);
           std::uint8_t rows[8];
           const int lines = GetDIBits(dc, bitmap, 0, 2, rows, reinterpret_cast<BITMAPINFO*>(info.data()), DIB_RGB_COLORS);
           // Either both rows or none: a failure must not report a part of the picture as read.
           EXPECT_TRUE(lines == 0 || lines == 2);
           DeleteObject(bitmap);
         }
         if (dc != nullptr) ReleaseDC(nullptr, dc);
       }},
      {"MessageBoxA while recording", [] {
         dibload::testing::RecordMessageBoxes(true);
         const int answer = MessageBoxA(nullptr, "text", "caption", MB_OK);
         EXPECT_TRUE(answer == 0 || answer == IDOK);
         // The answer and the record must agree: IDOK with one box kept, or 0 with none.
         EXPECT_EQ(dibload::testing::TakeMessageBoxes().size(), answer == IDOK ? 1u : 0u);
         dibload::testing::RecordMessageBoxes(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At least one allocation must have been failed; a count of 0 would mean the case had tested
    // no failure at all.
    EXPECT_GE(EachRecordAllocationFailedInTurn(c.run), 1);
  }
}

}  // namespace
}  // namespace dibload::test
