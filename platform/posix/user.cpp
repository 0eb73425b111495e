// User interface and resources of the stand-in: the library's module, its
// string table (built from messages.rc) and message boxes on standard error.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/posix/internal.h"
#include "platform/testing.h"
#include "resources/message_table.h"

namespace {

const HMODULE kLibraryModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x60000000});

std::mutex userMutex;
bool moduleHidden = false;
bool stringsHidden = false;
bool recording = false;
std::vector<dibload::testing::MessageBoxRecord> recorded;

}  // namespace

extern "C" {

HMODULE GetModuleHandleA(const char* moduleName) {
  if (moduleName == nullptr) return nullptr;
  std::lock_guard lock(userMutex);
  if (moduleHidden) return nullptr;
  for (const char* name : {"dibload", "dibload.dll", "libdibload.so"}) {
    if (strcasecmp(moduleName, name) == 0) return kLibraryModule;
  }
  return nullptr;
}

int LoadStringA(HINSTANCE module, UINT id, char* buffer, int size) {
  if (size == 0) return -1;  // as the system answers a buffer of no characters
  if (module != kLibraryModule || buffer == nullptr || size < 0) return 0;
  {
    std::lock_guard lock(userMutex);
    if (stringsHidden) return 0;
  }
  const char* text = dibload::resources::FindMessage(id);
  if (text == nullptr) return 0;
  const std::size_t length = std::min(std::strlen(text), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT style) {
  std::lock_guard lock(userMutex);
  if (recording) {
    // A box that cannot be recorded is a box that could not be shown: 0.
    // (The record is one allocation for the seam, whatever its strings take.)
    if (!dibload::platform::internal::RecordAllocationAllowed()) return 0;
    try {
      recorded.push_back({caption ? caption : "", text ? text : "", owner != nullptr, style});
    } catch (const std::bad_alloc&) {
      return 0;
    }
  } else {
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  }
  return IDOK;
}

}  // extern "C"

namespace dibload::testing {

LiveCounts Live() {
  using namespace dibload::platform::internal;
  return {LiveGlobalBlocks(), LiveGdiObjects(), BorrowedDcs()};
}

void RecordMessageBoxes(bool on) {
  std::lock_guard lock(userMutex);
  recording = on;
}

std::vector<MessageBoxRecord> TakeMessageBoxes() {
  std::lock_guard lock(userMutex);
  return std::exchange(recorded, {});
}

void HideModule(bool hidden) {
  std::lock_guard lock(userMutex);
  moduleHidden = hidden;
}

void HideStringTable(bool hidden) {
  std::lock_guard lock(userMutex);
  stringsHidden = hidden;
}

void ResetSeams() {
  FailAllocation(0);
  FailRecordAllocation(0);
  dibload::platform::internal::ResetRelocationMode();
  RecordMessageBoxes(false);
  TakeMessageBoxes();
  HideModule(false);
  HideStringTable(false);
}

}  // namespace dibload::testing
