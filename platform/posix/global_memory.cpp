// Global memory of the stand-in: movable, zero-filled blocks known by handle,
// with lock counts, address-to-handle lookup and the allocation seams.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/failure_schedule.h"
#include "platform/posix/internal.h"
#include "platform/posix/page_memory.h"
#include "platform/testing.h"

namespace {

struct Block {
  unsigned char* memory = nullptr;
  std::size_t size = 0;
  unsigned locks = 0;
};

using dibload::platform::internal::RecordAllocator;

struct GlobalHeap {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, Block, std::hash<std::uintptr_t>, std::equal_to<std::uintptr_t>,
                     RecordAllocator<std::pair<const std::uintptr_t, Block>>>
      byHandle;
  // block start -> handle
  std::map<std::uintptr_t, std::uintptr_t, std::less<std::uintptr_t>,
           RecordAllocator<std::pair<const std::uintptr_t, std::uintptr_t>>>
      handleByAddress;
  std::uintptr_t nextHandle = 0x10000;
  bool relocation = false;
  bool relocationByDefault = false;
  long relocations = 0;
};

GlobalHeap& Heap() {
  static GlobalHeap heap;
  return heap;
}

// Allocation seam, shared by the global and the ordinary heap; the seam of
// the stand-in's own records is counted apart from the blocks.
std::mutex failureMutex;
dibload::platform::FailureSchedule allocations;
dibload::platform::FailureSchedule records;

// Handles are small multiples of 8 well below any heap address: they can be
// told from pointers and are never dereferenced.
std::uintptr_t Key(HGLOBAL handle) { return reinterpret_cast<std::uintptr_t>(handle); }

Block* Find(GlobalHeap& heap, HGLOBAL handle) {
  auto it = heap.byHandle.find(Key(handle));
  return it == heap.byHandle.end() ? nullptr : &it->second;
}

// Moves an unlocked block to fresh memory; the old memory is released so that
// any address still held into it is a use after free. The block's entry in
// the address map is moved, not made again: a lock never allocates a record.
void Relocate(GlobalHeap& heap, Block& block) {
  auto* moved = static_cast<unsigned char*>(dibload::platform::internal::PageAllocate(block.size));
  if (moved == nullptr) return;  // stays where it is
  std::memcpy(moved, block.memory, block.size);
  auto entry = heap.handleByAddress.extract(reinterpret_cast<std::uintptr_t>(block.memory));
  dibload::platform::internal::PageRelease(block.memory, block.size);
  block.memory = moved;
  entry.key() = reinterpret_cast<std::uintptr_t>(moved);
  heap.handleByAddress.insert(std::move(entry));
  ++heap.relocations;
}

}  // namespace

namespace dibload::platform::internal {

bool AllocationAllowed() {
  std::lock_guard lock(failureMutex);
  return allocations.Allows();
}

bool RecordAllocationAllowed() {
  std::lock_guard lock(failureMutex);
  return records.Allows();
}

std::optional<std::size_t> GlobalBytesFrom(const void* address) {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  auto it = heap.handleByAddress.upper_bound(at);
  if (it == heap.handleByAddress.begin()) return std::nullopt;
  --it;
  const Block& block = heap.byHandle.at(it->second);
  if (at >= it->first + block.size) return std::nullopt;
  return it->first + block.size - at;
}

}  // namespace dibload::platform::internal

extern "C" {

HGLOBAL GlobalAlloc(UINT, SIZE_T bytes) {
  if (bytes > 0x7FFFFFFFu) return nullptr;
  if (!dibload::platform::internal::AllocationAllowed()) return nullptr;
  // No bytes: as the system does for a movable block, a handle to a
  // discarded block (it has no memory, locks to null, and must be freed).
  unsigned char* memory = nullptr;
  if (bytes > 0 &&
      (memory = static_cast<unsigned char*>(dibload::platform::internal::PageAllocateZeroed(bytes))) == nullptr)
    return nullptr;
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  const std::uintptr_t handle = heap.nextHandle;
  // The block is known by both maps or by neither: without room for its
  // records it is no block, and the call fails as the system's does.
  try {
    heap.byHandle.emplace(handle, Block{memory, bytes, 0});
    try {
      if (memory != nullptr) heap.handleByAddress.emplace(reinterpret_cast<std::uintptr_t>(memory), handle);
    } catch (const std::bad_alloc&) {
      heap.byHandle.erase(handle);
      throw;
    }
  } catch (const std::bad_alloc&) {
    dibload::platform::internal::PageRelease(memory, bytes);
    return nullptr;
  }
  heap.nextHandle += 8;
  return reinterpret_cast<HGLOBAL>(handle);
}

void* GlobalLock(HGLOBAL handle) {
  if (handle == nullptr) return nullptr;
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  Block* block = Find(heap, handle);
  if (block == nullptr || block->memory == nullptr) return nullptr;  // unknown, or discarded
  if (block->locks == 0 && heap.relocation) Relocate(heap, *block);
  ++block->locks;
  return block->memory;
}

BOOL GlobalUnlock(HGLOBAL handle) {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  Block* block = Find(heap, handle);
  if (block == nullptr || block->locks == 0) return 0;
  --block->locks;
  return block->locks > 0;
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  if (handle == nullptr) return nullptr;
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  auto it = heap.byHandle.find(Key(handle));
  if (it == heap.byHandle.end()) return handle;  // failure: the handle comes back
  heap.handleByAddress.erase(reinterpret_cast<std::uintptr_t>(it->second.memory));
  dibload::platform::internal::PageRelease(it->second.memory, it->second.size);
  heap.byHandle.erase(it);
  return nullptr;
}

HGLOBAL GlobalHandle(const void* firstByte) {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  auto it = heap.handleByAddress.find(reinterpret_cast<std::uintptr_t>(firstByte));
  return it == heap.handleByAddress.end() ? nullptr : reinterpret_cast<HGLOBAL>(it->second);
}

SIZE_T GlobalSize(HGLOBAL handle) {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  Block* block = Find(heap, handle);
  return block == nullptr ? 0 : block->size;
}

BOOL IsBadReadPtr(const void* address, SIZE_T bytes) {
  if (bytes == 0) return 0;
  if (address == nullptr) return 1;
  if (auto inBlock = dibload::platform::internal::GlobalBytesFrom(address)) return bytes > *inBlock;
  // Not ours: let the kernel copy it (into one scratch buffer, many times
  // over, a few megabytes a call) and see whether it can.
  static thread_local unsigned char scratch[64 * 1024];
  constexpr std::size_t kScratchUses = 64;
  iovec local[kScratchUses];
  for (iovec& v : local) v = {scratch, sizeof scratch};
  const auto* at = static_cast<const unsigned char*>(address);
  while (bytes > 0) {
    const std::size_t chunk = std::min<std::size_t>(bytes, sizeof scratch * kScratchUses);
    iovec remote{const_cast<unsigned char*>(at), chunk};
    if (process_vm_readv(getpid(), local, kScratchUses, &remote, 1, 0) != static_cast<ssize_t>(chunk)) return 1;
    at += chunk;
    bytes -= chunk;
  }
  return 0;
}

}  // extern "C"

namespace dibload::testing {

void FailAllocation(long nth, bool onlyThatOne) {
  std::lock_guard lock(failureMutex);
  allocations.Arm(nth, onlyThatOne);
}

long AllocationsCounted() {
  std::lock_guard lock(failureMutex);
  return allocations.Counted();
}

void FailRecordAllocation(long nth, bool onlyThatOne) {
  std::lock_guard lock(failureMutex);
  records.Arm(nth, onlyThatOne);
}

long RecordAllocationsCounted() {
  std::lock_guard lock(failureMutex);
  return records.Counted();
}

void SetRelocationMode(bool on) {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  heap.relocation = on;
}

void SetRelocationModeDefault(bool on) {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  heap.relocationByDefault = on;
}

long RelocationsDone() {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  return heap.relocations;
}

unsigned LockCount(HGLOBAL handle) {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  Block* block = Find(heap, handle);
  return block == nullptr ? 0 : block->locks;
}

}  // namespace dibload::testing

namespace dibload::platform::internal {

void ResetRelocationMode() {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  heap.relocation = heap.relocationByDefault;
}

std::size_t LiveGlobalBlocks() {
  auto& heap = Heap();
  std::lock_guard lock(heap.mutex);
  return heap.byHandle.size();
}

}  // namespace dibload::platform::internal
