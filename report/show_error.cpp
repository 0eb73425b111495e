#include "report/show_error.h"

#include "resources/message_table.h"

#include <cstdio>

namespace dibload {
namespace {

enum class Lookup { kFound, kNoModule, kNoString };

// Loads the message for `code`: its string is the code read as an unsigned
// 16-bit number, in the string table of the library's own module.
Lookup LookUpMessage(short code, char (&text)[80]) {
  HMODULE module = GetModuleHandleA(kLibraryModuleName);
  if (module == nullptr) return Lookup::kNoModule;
  return LoadStringA(module, static_cast<std::uint16_t>(code), text, sizeof text) == 0 ? Lookup::kNoString
                                                                                        : Lookup::kFound;
}

}  // namespace

void ShowLoadError(short code, short showErrors) {
  using namespace resources;
  if (showErrors != 1) return;
  char text[80];
  switch (LookUpMessage(code, text)) {
    case Lookup::kFound:
      MessageBoxA(nullptr, text, FindMessage(kErrorCaption), MB_OK);
      break;
    case Lookup::kNoModule:
      MessageBoxA(nullptr, FindMessage(kNoModuleText), FindMessage(kNoModuleCaption), MB_OK);
      break;
    case Lookup::kNoString:
      MessageBoxA(nullptr, FindMessage(kNoMessageText), FindMessage(kNoMessageCaption), MB_OK);
      break;
  }
}

void ShowLibraryMessage(const char* text, short showErrors) {
  if (showErrors != 1 || text == nullptr) return;
  char cut[80];
  std::snprintf(cut, sizeof cut, "%s", text);
  MessageBoxA(nullptr, cut, resources::FindMessage(resources::kErrorCaption), MB_OK);
}

}  // namespace dibload
