// The test seams (platform/testing.h) on Windows, through the system itself:
// the test program's own import table is pointed at thin wrappers around the
// real KERNEL32, GDI32 and USER32 calls, which count live blocks, GDI objects
// and borrowed DCs and fail the nth allocation. A box that a test records is
// taken from the library's call as it is made, as the stand-in records it
// (a real box under wine costs a window and its dialog, a tenth of a second
// each, and the sweeps show thousands); any other box is really shown, read
// back and closed by a hook on the thread's window calls, and written to
// standard error (the DLL's own test reads its real boxes the same way);
// the library's module is the real dibload.dll, loaded beside the program,
// with its string table.
// Linked into the Windows test programs only, never into the DLL.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/failure_schedule.h"
#include "platform/testing.h"
#include "platform/win32/heap_seam.h"

namespace {

std::mutex seamMutex;
dibload::platform::FailureSchedule allocations;
std::set<HGLOBAL> liveBlocks;
std::set<HGDIOBJ> liveObjects;
std::size_t borrowedDcs = 0;
bool moduleHidden = false;
bool stringsHidden = false;
bool recording = false;
std::vector<dibload::testing::MessageBoxRecord> recorded;

bool AllocationAllowed() noexcept {
  std::lock_guard lock(seamMutex);
  return allocations.Allows();
}

// The real calls, as the import table held them before it was patched.
decltype(&GlobalAlloc) realGlobalAlloc = nullptr;
decltype(&GlobalFree) realGlobalFree = nullptr;
decltype(&GetModuleHandleA) realGetModuleHandleA = nullptr;
decltype(&LoadStringA) realLoadStringA = nullptr;
decltype(&GetDC) realGetDC = nullptr;
decltype(&ReleaseDC) realReleaseDC = nullptr;
decltype(&CreatePalette) realCreatePalette = nullptr;
decltype(&CreateDIBitmap) realCreateDIBitmap = nullptr;
decltype(&DeleteObject) realDeleteObject = nullptr;
decltype(&MessageBoxA) realMessageBoxA = nullptr;

HGLOBAL WINAPI CountedGlobalAlloc(UINT flags, SIZE_T bytes) {
  if (!AllocationAllowed()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HGLOBAL block = realGlobalAlloc(flags, bytes);
  if (block != nullptr) {
    std::lock_guard lock(seamMutex);
    liveBlocks.insert(block);
  }
  return block;
}

HGLOBAL WINAPI CountedGlobalFree(HGLOBAL block) {
  HGLOBAL result = realGlobalFree(block);
  if (result == nullptr) {
    std::lock_guard lock(seamMutex);
    liveBlocks.erase(block);
  }
  return result;
}

HMODULE WINAPI HideableGetModuleHandleA(LPCSTR name) {
  {
    std::lock_guard lock(seamMutex);
    if (moduleHidden) return nullptr;
  }
  return realGetModuleHandleA(name);
}

int WINAPI HideableLoadStringA(HINSTANCE module, UINT id, LPSTR buffer, int size) {
  {
    std::lock_guard lock(seamMutex);
    if (stringsHidden) return 0;
  }
  return realLoadStringA(module, id, buffer, size);
}

HDC WINAPI CountedGetDC(HWND window) {
  HDC dc = realGetDC(window);
  if (dc != nullptr) {
    std::lock_guard lock(seamMutex);
    ++borrowedDcs;
  }
  return dc;
}

int WINAPI CountedReleaseDC(HWND window, HDC dc) {
  const int released = realReleaseDC(window, dc);
  if (released != 0) {
    std::lock_guard lock(seamMutex);
    if (borrowedDcs > 0) --borrowedDcs;
  }
  return released;
}

template <class Handle>
Handle Track(Handle object) {
  if (object != nullptr) {
    std::lock_guard lock(seamMutex);
    liveObjects.insert(object);
  }
  return object;
}

HPALETTE WINAPI CountedCreatePalette(const LOGPALETTE* palette) { return Track(realCreatePalette(palette)); }

HBITMAP WINAPI CountedCreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                                     const BITMAPINFO* info, UINT usage) {
  return Track(realCreateDIBitmap(dc, header, init, bits, info, usage));
}

BOOL WINAPI CountedDeleteObject(HGDIOBJ object) {
  const BOOL deleted = realDeleteObject(object);
  if (deleted) {
    std::lock_guard lock(seamMutex);
    liveObjects.erase(object);
  }
  return deleted;
}

// Points every slot of the program's import table that holds `real` at
// `replacement`; returns `real` (the wrapper's way to the system).
template <class F>
F Patch(const char* dll, const char* name, F replacement) {
  HMODULE system = GetModuleHandleA(dll);
  if (system == nullptr) system = LoadLibraryA(dll);
  auto* real = reinterpret_cast<void*>(GetProcAddress(system, name));
  if (real == nullptr) {
    std::fprintf(stderr, "test seams: %s!%s not found\n", dll, name);
    std::abort();
  }
  auto* base = reinterpret_cast<unsigned char*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int patched = 0;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
    for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk); slot->u1.Function != 0; ++slot) {
      if (reinterpret_cast<void*>(slot->u1.Function) != real) continue;
      DWORD old = 0;
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &old);
      slot->u1.Function = reinterpret_cast<decltype(slot->u1.Function)>(reinterpret_cast<void*>(replacement));
      VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, old, &old);
      ++patched;
    }
  }
  (void)patched;  // a call that the program never imports needs no wrapper
  return reinterpret_cast<F>(real);
}

// A box that is not recorded is really shown: read when its dialog
// procedure has set it up (WM_INITDIALOG has returned), whether or not it
// ever becomes the active window (with test programs running side by side,
// another program's window may hold the activation), written to standard
// error as the stand-in writes it, and closed with OK.
LRESULT CALLBACK WatchBoxes(int code, WPARAM wParam, LPARAM lParam) {
  const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
  if (code == HC_ACTION && call != nullptr && call->message == WM_INITDIALOG) {
    HWND box = call->hwnd;
    char className[16] = {};
    GetClassNameA(box, className, sizeof className);
    if (std::strcmp(className, "#32770") == 0) {
      char caption[1024] = {}, text[1024] = {};
      GetWindowTextA(box, caption, sizeof caption);
      GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the box's text control
      {
        std::lock_guard lock(seamMutex);
        std::fprintf(stderr, "%s: %s\n", caption, text);
      }
      PostMessageA(box, WM_COMMAND, IDOK, 0);
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A box that a test records is taken from the call as it is made.
int WINAPI RecordedMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
  {
    std::lock_guard lock(seamMutex);
    if (recording) {
      recorded.push_back({caption != nullptr ? caption : "", text != nullptr ? text : "", owner != nullptr, style});
      return IDOK;
    }
  }
  return realMessageBoxA(owner, text, caption, style);
}

// Every thread that may show a box watches its own; a box on a thread
// without the hook would wait for a person (the test's timeout ends it).
void WatchThisThread() {
  thread_local HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROCRET, WatchBoxes, nullptr, GetCurrentThreadId());
  (void)hook;
}

struct Install {
  Install() {
    // The library finds its module by name, as in the DLL: the real one,
    // which sits beside the test program.
    if (LoadLibraryA("dibload.dll") == nullptr) {
      std::fprintf(stderr, "test seams: dibload.dll is not beside the test program\n");
      std::abort();
    }
    realGlobalAlloc = Patch("kernel32.dll", "GlobalAlloc", &CountedGlobalAlloc);
    realGlobalFree = Patch("kernel32.dll", "GlobalFree", &CountedGlobalFree);
    realGetModuleHandleA = Patch("kernel32.dll", "GetModuleHandleA", &HideableGetModuleHandleA);
    realLoadStringA = Patch("user32.dll", "LoadStringA", &HideableLoadStringA);
    realGetDC = Patch("user32.dll", "GetDC", &CountedGetDC);
    realReleaseDC = Patch("user32.dll", "ReleaseDC", &CountedReleaseDC);
    realCreatePalette = Patch("gdi32.dll", "CreatePalette", &CountedCreatePalette);
    realCreateDIBitmap = Patch("gdi32.dll", "CreateDIBitmap", &CountedCreateDIBitmap);
    realDeleteObject = Patch("gdi32.dll", "DeleteObject", &CountedDeleteObject);
    realMessageBoxA = Patch("user32.dll", "MessageBoxA", &RecordedMessageBoxA);
    dibload::platform::win32::SetAllocationSeam(&AllocationAllowed);
    WatchThisThread();
  }
} install;

}  // namespace

namespace dibload::testing {

LiveCounts Live() {
  std::lock_guard lock(seamMutex);
  return {liveBlocks.size(), liveObjects.size(), borrowedDcs};
}

void FailAllocation(long nth, bool onlyThatOne) {
  std::lock_guard lock(seamMutex);
  allocations.Arm(nth, onlyThatOne);
}

long AllocationsCounted() {
  std::lock_guard lock(seamMutex);
  return allocations.Counted();
}

// The stand-in's own records (its maps of blocks and objects) have no
// counterpart in the system: nothing to fail (the tests that need it are
// listed as Linux-only).
void FailRecordAllocation(long, bool) {}
long RecordAllocationsCounted() { return 0; }

// The system moves no block on demand: relocation is the stand-in's seam
// (the tests that need it are listed as Linux-only).
void SetRelocationMode(bool) {}
void SetRelocationModeDefault(bool) {}
long RelocationsDone() { return 0; }

unsigned LockCount(HGLOBAL block) {
  if (block == nullptr) return 0;
  const UINT flags = GlobalFlags(block);
  return flags == GMEM_INVALID_HANDLE ? 0 : flags & GMEM_LOCKCOUNT;
}

void RecordMessageBoxes(bool on) {
  WatchThisThread();
  std::lock_guard lock(seamMutex);
  recording = on;
}

std::vector<MessageBoxRecord> TakeMessageBoxes() {
  std::lock_guard lock(seamMutex);
  return std::exchange(recorded, {});
}

void HideModule(bool hidden) {
  std::lock_guard lock(seamMutex);
  moduleHidden = hidden;
}

void HideStringTable(bool hidden) {
  std::lock_guard lock(seamMutex);
  stringsHidden = hidden;
}

void ResetSeams() {
  FailAllocation(0);
  SetRelocationMode(false);
  RecordMessageBoxes(false);
  TakeMessageBoxes();
  HideModule(false);
  HideStringTable(false);
}

}  // namespace dibload::testing
