// Every file in tests/regressions is a fault once found, named after it; each
// must load or fail with a negative code, from memory and from a file, and
// leave nothing behind.
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

class RegressionsTest : public LeakCheckedTest {};

TEST_F(RegressionsTest, EveryRecordedFaultStaysMended) {
  const auto folder = std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions";
  int replayed = 0;
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    if (file.path().extension() == ".md") continue;
    SCOPED_TRACE(file.path().filename().string());
    const Bytes bytes = ReadFileBytes(file.path());
    // The file's extension names the format whose load it is replayed through.
    const bool png = file.path().extension() == ".png";
    const auto loadMemory = png ? LoadPngMemory : LoadBmpMemory;
    const auto loadFile = png ? LoadPngFile : LoadBmpFile;
    for (bool fromMemory : {true, false}) {
      HBITMAP bitmap = nullptr;
      HPALETTE palette = nullptr;
      const short code = fromMemory ? loadMemory(bytes.data(), static_cast<DWORD>(bytes.size()), 24, 0, &bitmap,
                                                 &palette, nullptr, 0)
                                    : loadFile(file.path().string().c_str(), 24, 0, &bitmap, &palette, nullptr, 0);
      if (code == DIBLOAD_OK) {
        EXPECT_GT(ReadBack24(bitmap).width, 0);
      } else {
        EXPECT_LT(code, 0);
      }
      DeleteObject(bitmap);
      DeleteObject(palette);
    }
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace dibload::test
