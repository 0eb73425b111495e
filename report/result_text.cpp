// The text of any result code, and the library's version.
#include <dibload/dibload.h>

// jpeglib.h wants size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <cstring>
#include <string>

#include "report/show_error.h"
#include "resources/message_table.h"

namespace dibload {
namespace {

bool IsLibraryCode(short code) {
  switch (code) {
#define DIBLOAD_CASE(name, value) case value:
    DIBLOAD_RESULT_CODES(DIBLOAD_CASE)
#undef DIBLOAD_CASE
    return true;
    default:
      return false;
  }
}

// A message of the library's string table: through the module's own table,
// as the boxes read it, or from the table built in when the module cannot
// be found.
std::string TableText(unsigned id) {
  char text[256];
  HMODULE module = GetModuleHandleA(kLibraryModuleName);
  if (module != nullptr && LoadStringA(module, id, text, sizeof text) > 0) return text;
  const char* builtIn = resources::FindMessage(id);
  return builtIn != nullptr ? builtIn : "";
}

// libjpeg's message for its code, each of its parameters (which only the
// failing decoder knew) shown as "?"; nothing when libjpeg has no such code.
bool JpegText(short code, std::string* text) {
  jpeg_error_mgr errors;
  jpeg_std_error(&errors);
  if (code < 0 || code > errors.last_jpeg_message || errors.jpeg_message_table[code] == nullptr) return false;
  const char* format = errors.jpeg_message_table[code];
  text->clear();
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      *text += *p;
      continue;
    }
    if (p[1] == '%') {
      *text += '%';
      ++p;
      continue;
    }
    // A conversion: flags, width, precision and length, up to its letter.
    const char* end = p + 1;
    while (*end != '\0' && std::strchr("-+ #0123456789.lhzjt", *end) != nullptr) ++end;
    if (*end == '\0') break;
    *text += '?';
    p = end;
  }
  return true;
}

std::string TextOf(short code) {
  if (code == DIBLOAD_OK) return TableText(resources::kSucceededText);
  if (IsLibraryCode(code)) return TableText(static_cast<std::uint16_t>(code));
  std::string text;
  if (JpegText(code, &text)) return text;
  return TableText(resources::kUnknownCodeText) + " (" + std::to_string(code) + ")";
}

}  // namespace
}  // namespace dibload

extern "C" {

DWORD DIBLOAD_STDCALL GetResultText(short code, char* buffer, DWORD bufferSize) {
  std::string text;
  try {
    text = dibload::TextOf(code);
  } catch (...) {  // no memory for the text: an empty one, never an exception
    text.clear();
  }
  if (buffer != nullptr && bufferSize > 0) {
    const std::size_t kept = std::min<std::size_t>(text.size(), bufferSize - 1);
    std::memcpy(buffer, text.data(), kept);
    buffer[kept] = '\0';
  }
  return static_cast<DWORD>(text.size());
}

DWORD DIBLOAD_STDCALL DibloadVersion(void) { return DIBLOAD_VERSION; }

const char* DIBLOAD_STDCALL DibloadVersionText(void) { return DIBLOAD_VERSION_STRING; }

}  // extern "C"
