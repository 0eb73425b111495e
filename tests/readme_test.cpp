// The README's table of result codes against the one list of codes in
// dibload.h and the messages of the string table.
#include <fstream>
#include <map>
#include <regex>

#include "resources/message_table.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

TEST(ReadmeTest, TheResultCodeTableMatchesTheHeaderAndTheStringTable) {
  std::ifstream readme(std::filesystem::path(DIBLOAD_SOURCE_DIR) / "README.md");
  ASSERT_TRUE(readme) << "README.md";
  // Keyed by code, so the order of the README's rows does not matter.
  std::map<int, std::pair<std::string, std::string>> documented;
  bool inTable = false;
  // Three cells: a signed number, a backquoted name, the message. A row in any other shape is
  // skipped, and so shows up as a missing code.
  const std::regex row(R"(^\| (-?\d+) \| `(\w+)` \| (.*) \|$)");
  for (std::string line; std::getline(readme, line);) {
    if (line == "<!-- result-codes -->") inTable = true;
    if (line == "<!-- /result-codes -->") inTable = false;
    std::smatch m;
    if (inTable && std::regex_match(line, m, row)) documented[std::stoi(m[1])] = {m[2], m[3]};
  }
  std::map<int, std::string> declared;
// The list macro calls this once for each code, and #name turns the identifier into the text the
// README must show.
#define DIBLOAD_DECLARED(name, value) declared[value] = #name;
  DIBLOAD_RESULT_CODES(DIBLOAD_DECLARED)
#undef DIBLOAD_DECLARED
  ASSERT_EQ(documented.size(), declared.size());
  // With equal sizes, finding each declared code also proves that the README lists no extra one.
  for (const auto& [code, name] : declared) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(documented.count(code)) << "undocumented code";
    EXPECT_EQ(documented[code].first, name);
    // For success only the name is compared, not the message.
    if (code == DIBLOAD_OK) continue;
    const char* message = resources::FindMessage(static_cast<std::uint16_t>(code));
    ASSERT_NE(message, nullptr) << "no message in messages.rc";
    EXPECT_EQ(documented[code].second, message);
  }
}

}  // namespace
}  // namespace dibload::test
