// The stand-in's module, string table and message boxes.
#include <cstring>

#include "resources/message_table.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

class UserTest : public LeakCheckedTest {};

TEST_F(UserTest, TheLibraryModuleIsFoundByItsNamesOnly) {
  for (const char* name : {"dibload", "DIBLOAD.DLL", "libdibload.so"}) EXPECT_NE(GetModuleHandleA(name), nullptr) << name;
  for (const char* name : {"dibloadx", "", "kernel32"}) EXPECT_EQ(GetModuleHandleA(name), nullptr) << name;
  EXPECT_EQ(GetModuleHandleA(nullptr), nullptr);
  dibload::testing::HideModule(true);
  EXPECT_EQ(GetModuleHandleA("dibload"), nullptr);
}

TEST_F(UserTest, EveryMessageFitsTheBoxBufferWhole) {
  // A box holds 79 characters; a longer text would be cut mid-word.
  std::size_t count = 0;
  const resources::Message* messages = resources::Messages(&count);
  // Without this, an empty table would pass the loop unchecked.
  ASSERT_GT(count, 0u);
  for (std::size_t i = 0; i < count; ++i) EXPECT_LE(std::strlen(messages[i].text), 79u) << messages[i].id;
}

TEST_F(UserTest, LoadStringCutsToTheBufferLessOneAndTerminates) {
  HMODULE module = GetModuleHandleA("dibload");
  char small[5];
  // Five bytes hold four characters and the terminator, and the terminator is not counted in the
  // result.
  EXPECT_EQ(LoadStringA(module, 65451, small, sizeof small), 4);
  EXPECT_STREQ(small, std::string(resources::FindMessage(65451), 4).c_str());
  char whole[80];
  EXPECT_EQ(LoadStringA(module, 65451, whole, sizeof whole), static_cast<int>(std::strlen(resources::FindMessage(65451))));
}

TEST_F(UserTest, LoadStringGivesZeroWithoutAString) {
  HMODULE module = GetModuleHandleA("dibload");
  char buffer[80] = "unchanged";
  EXPECT_EQ(LoadStringA(module, 4242, buffer, sizeof buffer), 0);
  EXPECT_EQ(LoadStringA(nullptr, 65451, buffer, sizeof buffer), 0);
  EXPECT_EQ(LoadStringA(module, 65451, buffer, 0), -1) << "no room at all: the system's -1";
  // The handle was obtained earlier, so the zero below comes from the missing table and not from a
  // failed module lookup.
  dibload::testing::HideStringTable(true);
  EXPECT_EQ(LoadStringA(module, 65451, buffer, sizeof buffer), 0);
}

TEST_F(UserTest, MessageBoxWritesOneLineToStandardErrorOrIsRecorded) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxA(nullptr, "the text", "the caption", MB_OK), IDOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the caption: the text\n");
  // Recording starts after the first box, which is why only the second is expected in the record.
  dibload::testing::RecordMessageBoxes(true);
  ::testing::internal::CaptureStderr();
  MessageBoxA(nullptr, "t", "c", MB_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "c");
  EXPECT_EQ(boxes[0].text, "t");
  EXPECT_FALSE(boxes[0].hasOwner);
  // MB_OK is zero.
  EXPECT_EQ(boxes[0].style, 0u);
}

}  // namespace
}  // namespace dibload::test
