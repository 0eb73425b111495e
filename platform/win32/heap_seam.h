// The one seam of the Windows build's own heap: the test programs' seams
// (platform/win32/testing.cpp) are asked before each allocation, so that the
// nth one can fail as it does with the stand-in. The DLL never sets it.
#pragma once

namespace dibload::platform::win32 {

using AllocationAllowedFn = bool (*)() noexcept;
void SetAllocationSeam(AllocationAllowedFn allowed) noexcept;

}  // namespace dibload::platform::win32
