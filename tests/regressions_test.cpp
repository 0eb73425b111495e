// Every file in tests/regressions is a fault once found, named after it; each
// must load or fail with a negative code (a JPEG also with one of the
// decoding library's), from memory and from a file, and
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
    const bool jpeg = file.path().extension() == ".jpg";
    const auto loadMemory = png ? LoadPngMemory : LoadBmpMemory;
    const auto loadFile = png ? LoadPngFile : jpeg ? LoadJpegFile : LoadBmpFile;
    for (bool fromMemory : {true, false}) {
      HBITMAP bitmap = nullptr;
      HPALETTE palette = nullptr;
      const DWORD length = static_cast<DWORD>(bytes.size());
      const short code = !fromMemory ? loadFile(file.path().string().c_str(), 24, 0, &bitmap, &palette, nullptr, 0)
                         : jpeg      ? LoadJpegMemory(bytes.data(), length, 24, 1, 0, &bitmap, &palette, nullptr, 0)
                                     : loadMemory(bytes.data(), length, 24, 0, &bitmap, &palette, nullptr, 0);
      if (code == DIBLOAD_OK) {
        EXPECT_GT(ReadBack24(bitmap).width, 0);
      } else if (!jpeg) {  // a JPEG's failures include the decoding library's codes, 0 and up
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
