// The message table built from resources/messages.rc.
#pragma once

#include <cstddef>

namespace dibload::resources {

struct Message {
  unsigned id;
  const char* text;
};

// Identifiers of the fixed texts (the box captions and the fallback boxes).
inline constexpr unsigned kErrorCaption = 1000;
inline constexpr unsigned kNoModuleText = 1001;
inline constexpr unsigned kNoModuleCaption = 1002;
inline constexpr unsigned kNoMessageText = 1003;
inline constexpr unsigned kNoMessageCaption = 1004;
// The texts of GetResultText for success and for a code that is not one.
inline constexpr unsigned kSucceededText = 1005;
inline constexpr unsigned kUnknownCodeText = 1006;

// Every entry of messages.rc, in its order.
const Message* Messages(std::size_t* count);
// The text of `id`, or null.
const char* FindMessage(unsigned id);

}  // namespace dibload::resources
