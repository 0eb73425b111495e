// Test seams of the platform stand-in. Only tests, benchmarks and fuzz targets
// include this header; it is not part of the public interface.
#pragma once

#include <dibload/platform.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dibload::testing {

struct LiveCounts {
  std::size_t globalBlocks = 0;
  std::size_t gdiObjects = 0;   // palettes and bitmaps (stock objects not counted)
  std::size_t borrowedDcs = 0;  // GetDC without its ReleaseDC
  bool operator==(const LiveCounts&) const = default;
};
LiveCounts Live();

// Allocation failure: the nth allocation from now (1-based; global blocks and
// heap blocks counted together) and every allocation after it fail, or only
// that one when `onlyThatOne`. 0 turns failure off. AllocationsCounted tells
// how many allocations were asked for since the last call of FailAllocation.
void FailAllocation(long nth, bool onlyThatOne = true);
long AllocationsCounted();

// Failure of the stand-in's own records (its maps of blocks, DCs and GDI
// objects, a palette's entries, a bitmap's pixels, a recorded box), counted
// apart from the allocations above, in the same way. Every call of the
// stand-in then fails as the system's does (a null handle, 0), never by an
// exception, and leaves nothing behind.
void FailRecordAllocation(long nth, bool onlyThatOne = true);
long RecordAllocationsCounted();

// Every unlocked block moves to new memory when it is next locked; the old
// memory is released, so an address kept past GlobalUnlock is caught by the
// address sanitizer (and reads stale bytes elsewhere).
void SetRelocationMode(bool on);
long RelocationsDone();
// The relocation mode that ResetSeams puts back: off, unless a test process
// runs whole with every block moving (tests/support/test_main.cpp).
void SetRelocationModeDefault(bool on);
// The lock count of a block (0 for an unknown handle).
unsigned LockCount(HGLOBAL block);

// Message boxes are recorded instead of printed while recording is on.
struct MessageBoxRecord {
  std::string caption;
  std::string text;
  bool hasOwner = false;
  unsigned style = 0;
};
void RecordMessageBoxes(bool on);
std::vector<MessageBoxRecord> TakeMessageBoxes();

void HideModule(bool hidden);       // GetModuleHandle finds nothing
void HideStringTable(bool hidden);  // LoadString finds no string

// Puts every seam back to normal (recorded boxes are dropped).
void ResetSeams();

}  // namespace dibload::testing
