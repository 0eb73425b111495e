// A code's text, the version, and the GIF scans on a name or a buffer.
#include <cstring>
#include <fstream>
#include <regex>

#include <jerror.h>
#include <jpeglib.h>

#include "resources/message_table.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

class ResultTextTest : public LeakCheckedTest {};

// The returned length is that of the whole text, even when the buffer cuts it, so equality with
// strlen also proves that 512 bytes were enough.
std::string TextOf(short code) {
  char text[512];
  const DWORD length = GetResultText(code, text, sizeof text);
  EXPECT_EQ(length, std::strlen(text)) << code;
  return text;
}

TEST_F(ResultTextTest, EveryCodeOfTheTableHasItsStringTableMessage) {
  std::vector<std::pair<short, unsigned>> codes;
// String table ids are unsigned 16-bit, so a negative code is looked up by its wrapped value: -1
// becomes 65535. Success, code 1, has an id of its own instead.
#define DIBLOAD_CODE(name, value) codes.push_back({value, value == 1 ? resources::kSucceededText : std::uint16_t(value)});
  DIBLOAD_RESULT_CODES(DIBLOAD_CODE)
#undef DIBLOAD_CODE
  for (const auto& [code, id] : codes) {
    SCOPED_TRACE(code);
    ASSERT_NE(resources::FindMessage(id), nullptr);
    EXPECT_EQ(TextOf(code), resources::FindMessage(id));
  }
  // The loop takes its expected text from the same table, so one message is also pinned word for
  // word.
  EXPECT_EQ(TextOf(DIBLOAD_E_UNKNOWN_FORMAT),
            "The data is not an image of a format that can be loaded (BMP, JPEG, PNG, GIF).");
}

// libjpeg's messages as its own table holds them, each parameter (which only
// the failing decoder knew) shown as "?".
TEST_F(ResultTextTest, LibjpegsCodesHaveLibjpegsMessages) {
  jpeg_error_mgr errors;
  jpeg_std_error(&errors);
  // Matches a whole printf parameter: the percent sign, any flags, width, precision or length
  // modifier, then the conversion letter. "0x%02x" becomes "0x?", and in "%ld" the l is taken as a
  // modifier and the d as the letter.
  const std::regex parameter("%[-+ #0-9.lhzjt]*[a-zA-Z]");
  for (short code = 0; code <= 125; ++code) {
    if (code == DIBLOAD_OK) continue;  // the library's own, not libjpeg's
    SCOPED_TRACE(code);
    // Must stop the test before the table is indexed, since an entry past last_jpeg_message would
    // be read out of bounds.
    ASSERT_LE(code, errors.last_jpeg_message);
    const std::string expected = std::regex_replace(errors.jpeg_message_table[code], parameter, "?");
    EXPECT_EQ(TextOf(code), expected);
    EXPECT_EQ(TextOf(code).find('%'), std::string::npos);
  }
  EXPECT_EQ(TextOf(JERR_INPUT_EOF), "Premature end of input file");
  EXPECT_EQ(TextOf(JERR_NO_SOI), "Not a JPEG file: starts with 0x? 0x?");
  // Code 0 is libjpeg's own first message here, not success, which is 1.
  EXPECT_EQ(TextOf(0), "Bogus message code ?");
}

TEST_F(ResultTextTest, ACodeOfNeitherSaysItIsUnknown) {
  const std::string unknown = resources::FindMessage(resources::kUnknownCodeText);
  // Codes on both sides of the known ranges, down to the lowest a short can hold. The number is
  // appended in decimal with its sign, as in " (-87)".
  for (short code : {short{-1}, short{-87}, short{-200}, short{-32768}, short{30000}}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(TextOf(code), unknown + " (" + std::to_string(code) + ")");
  }
}

// Always terminated, never past the buffer; the whole length returned.
TEST_F(ResultTextTest, SmallBuffersGetTheTextCutAndTerminated) {
  const std::string whole = TextOf(DIBLOAD_E_CANNOT_OPEN);
  for (DWORD size : {DWORD{1}, DWORD{10}}) {
    SCOPED_TRACE(size);
    // Eight guard bytes follow the size passed in; a write past the end would change one of them.
    std::vector<char> buffer(size + 8, '#');
    EXPECT_EQ(GetResultText(DIBLOAD_E_CANNOT_OPEN, buffer.data(), size), whole.size());
    // The terminator takes one byte of the size: 10 leaves nine characters, and 1 leaves an empty
    // string.
    EXPECT_EQ(std::string(buffer.data()), whole.substr(0, size - 1));
    for (std::size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << i;
  }
  char untouched = '#';
  // With size 0 there is no room even for the terminator, so nothing is written and only the
  // length comes back.
  EXPECT_EQ(GetResultText(DIBLOAD_E_CANNOT_OPEN, &untouched, 0), whole.size());
  EXPECT_EQ(untouched, '#');
  EXPECT_EQ(GetResultText(DIBLOAD_E_CANNOT_OPEN, nullptr, 100), whole.size());
}

TEST_F(ResultTextTest, TheVersionIsTheProjectsOne) {
  EXPECT_EQ(DibloadVersion(), DWORD{DIBLOAD_VERSION});
  EXPECT_STREQ(DibloadVersionText(), DIBLOAD_VERSION_STRING);
  EXPECT_STREQ(DibloadVersionText(), DIBLOAD_PROJECT_VERSION);
  // One byte each for minor and patch, major above them: 1.2.3 would be 0x010203.
  EXPECT_EQ(DibloadVersion(), DWORD(DIBLOAD_VERSION_MAJOR << 16 | DIBLOAD_VERSION_MINOR << 8 | DIBLOAD_VERSION_PATCH));
}

// ---- The GIF scans on a name or a buffer -----------------------------------

struct ScanFields {
  // The starting values matter: a fresh ScanFields stands for "nothing written". The flag
  // interlaced starts at 7 so that a written 0 or 1 can be told from an untouched field.
  short result = 0;
  char descriptor[8] = {};
  short width = 0, height = 0, bits = 0, hasTable = 0, background = 0, colours = 0;
  char interlaceText[20] = {};
  short interlaced = 7;
  // The texts are compared up to their terminators; bytes after those do not count.
  bool operator==(const ScanFields& o) const {
    return result == o.result && std::strcmp(descriptor, o.descriptor) == 0 && width == o.width &&
           height == o.height && bits == o.bits && hasTable == o.hasTable && background == o.background &&
           colours == o.colours && std::strcmp(interlaceText, o.interlaceText) == 0 && interlaced == o.interlaced;
  }
};

// Fixes the order of the nine outputs in one place. Each caller passes a generic lambda that puts
// its own input in front and forwards the pointers, so differently fed scans fill comparable
// results.
template <class Scan>
ScanFields Fields(Scan scan) {
  ScanFields f;
  f.result = scan(f.descriptor, &f.width, &f.height, &f.bits, &f.hasTable, &f.background, &f.colours,
                  f.interlaceText, &f.interlaced);
  return f;
}

// Two pairs are compared: name against stream, and buffer against TMemAccess. Each scan gets fresh
// fields and a newly opened input, so no read position or earlier output carries over.
TEST_F(ResultTextTest, TheCScansGiveWhatTheStreamScansGive) {
  int scanned = 0;
  for (const CorpusEntry& entry : Corpus("gif")) {
    SCOPED_TRACE(entry.file);
    const auto path = DataDir() / "corpus" / entry.file;
    const Bytes bytes = ReadFileBytes(path);
    const ScanFields byName = Fields([&](auto... out) { return ScanGifNamedFile(path.string().c_str(), out...); });
    const ScanFields byStream = Fields([&](auto... out) {
      std::ifstream stream(path, std::ios::binary);
      return ScanGifFile(&stream, out...);
    });
    EXPECT_EQ(byName, byStream);
    const ScanFields byBuffer =
        Fields([&](auto... out) { return ScanGifBuffer(bytes.data(), static_cast<DWORD>(bytes.size()), out...); });
    const ScanFields byAccess = Fields([&](auto... out) {
      TMemAccess access(bytes.data(), static_cast<DWORD>(bytes.size()));
      return ScanGifMemory(&access, out...);
    });
    EXPECT_EQ(byBuffer, byAccess);
    scanned += byName.result == 1;
  }
  // Without this count the comparisons could pass with both sides of each pair failing alike.
  EXPECT_GT(scanned, 60);
  EXPECT_EQ(Fields([](auto... out) { return ScanGifNamedFile("/no/such.gif", out...); }).result, DIBLOAD_E_CANNOT_OPEN);
  EXPECT_EQ(Fields([](auto... out) { return ScanGifBuffer(nullptr, 100, out...); }).result, -1);
  // An allocation made to fail must come back from the buffer scan as a result code.
  dibload::testing::FailAllocation(1);
  const Bytes gif = ReadFileBytes(DataDir() / "corpus/gif/gen_gct2_bird.gif");
  EXPECT_EQ(Fields([&](auto... out) { return ScanGifBuffer(gif.data(), static_cast<DWORD>(gif.size()), out...); }).result,
            DIBLOAD_E_MEMORY_INPUT);
}

// Each output of the C scans left null in turn: refused, never written.
TEST_F(ResultTextTest, TheCScansRefuseANullOutput) {
  const auto path = DataDir() / "corpus/gif/gen_gct2_bird.gif";
  const Bytes bytes = ReadFileBytes(path);
  // Indices 0 and 1 drop a text, 2 to 8 a number: 2 drops width, 8 drops interlaced.
  for (int missing = 0; missing < 9; ++missing) {
    SCOPED_TRACE(missing);
    ScanFields f;
    char* texts[2] = {f.descriptor, f.interlaceText};
    short* numbers[7] = {&f.width, &f.height, &f.bits, &f.hasTable, &f.background, &f.colours, &f.interlaced};
    if (missing < 2) texts[missing] = nullptr;
    if (missing >= 2) numbers[missing - 2] = nullptr;
    EXPECT_EQ(ScanGifNamedFile(path.string().c_str(), texts[0], numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
                               numbers[5], texts[1], numbers[6]),
              DIBLOAD_E_NO_OUTPUT);
    EXPECT_EQ(ScanGifBuffer(bytes.data(), static_cast<DWORD>(bytes.size()), texts[0], numbers[0], numbers[1],
                            numbers[2], numbers[3], numbers[4], numbers[5], texts[1], numbers[6]),
              DIBLOAD_E_NO_OUTPUT);
    // Both calls share f, so equality with fresh fields shows that neither wrote to the outputs
    // that were still valid.
    EXPECT_EQ(f, ScanFields{});
  }
}

}  // namespace
}  // namespace dibload::test
