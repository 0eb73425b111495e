/*
 * Compiles dibload_messages.inc into one constant array, kept for the whole run, and searches it
 * from the front, so a repeated id finds its first entry.
 */
#include "resources/message_table.h"

#include <iterator>

namespace dibload::resources {
namespace {

constexpr Message kMessages[] = {
#include "dibload_messages.inc"
};

}  // namespace

const Message* Messages(std::size_t* count) {
  *count = std::size(kMessages);
  return kMessages;
}

const char* FindMessage(unsigned id) {
  for (const Message& message : kMessages) {
    if (message.id == id) return message.text;
  }
  return nullptr;
}

}  // namespace dibload::resources
