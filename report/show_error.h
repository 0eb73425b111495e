// Result codes and their display: the leaf that every layer may call.
#pragma once

#include <dibload/dibload.h>

namespace dibload {

// The module under which the library finds its own string table.
inline constexpr const char* kLibraryModuleName = "dibload";

// With showErrors exactly 1: one modal box (no owner, style 0) with the
// message for `code` from the library's string table and the error caption;
// the first fallback box when the library's module cannot be found, the
// second when the table has no message for the code. Otherwise nothing.
void ShowLoadError(short code, short showErrors);

// ShowLoadError, then the code: the last line of a failing path.
inline short ShowAndReturn(short code, short showErrors) {
  ShowLoadError(code, showErrors);
  return code;
}

// With showErrors exactly 1: one box with a decoding library's own message
// (cut to what a box holds) and the error caption. Otherwise nothing.
void ShowLibraryMessage(const char* text, short showErrors);

}  // namespace dibload
