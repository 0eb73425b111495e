// What the stand-in's modules share with each other, and nothing else does.
#pragma once

#include <cstddef>
#include <optional>

namespace dibload::platform::internal {

// Counts one allocation; false when the failure seam says that it must fail.
bool AllocationAllowed();

// When `address` lies inside a live global block: the bytes from it to the
// block's end. Otherwise nothing (the caller must ask IsBadReadPtr).
std::optional<std::size_t> GlobalBytesFrom(const void* address);

// Live counts for the test seams.
std::size_t LiveGlobalBlocks();
std::size_t LiveGdiObjects();
std::size_t BorrowedDcs();

}  // namespace dibload::platform::internal
