// An image's facts from its headers: against a full load over the corpus,
// what each format's headers say, the structure's size, and no allocation
// of the picture's size however large the picture.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "dib/dib_block.h"
#include "tests/support/large_headers.h"
#include "tests/support/test_support.h"

// Facts compare and print whole (the structure is of the global namespace).
static bool operator==(const DibloadImageFacts& a, const DibloadImageFacts& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

static std::ostream& operator<<(std::ostream& out, const DibloadImageFacts& f) {
  return out << "format " << f.format << ", " << f.width << " x " << f.height << " at " << f.bitsPerPixel
             << " bits, " << f.colorCount << " colours, transparent " << f.transparent << ", interlaced "
             << f.interlaced << ", JPEG colours " << f.jpegColorSpace << ", orientation " << f.orientation << ", "
             << f.imageCount << " images";
}

namespace dibload::test {
namespace {

class ImageFactsTest : public LeakCheckedTest {};

DibloadImageFacts EmptyFacts() {
  DibloadImageFacts f{};
  f.size = sizeof f;
  return f;
}

const char* const kFamilies[] = {"bmp", "png", "jpeg", "gif", "photo"};

// Facts and load agree: on every file the load takes, the facts give its
// size, depth and table; a file that the facts refuse, the load refuses too
// (for a damaged PNG the code may differ: the facts read no chunk's data
// and check no checksum, so a chunk that runs past the end is a truncation
// to them and may be damage to the decoder).
TEST_F(ImageFactsTest, TheFactsAgreeWithAFullLoadOnEveryCorpusFile) {
  int agreed = 0;
  for (const char* family : kFamilies) {
    for (const CorpusEntry& entry : Corpus(family)) {
      SCOPED_TRACE(entry.file);
      const auto path = DataDir() / "corpus" / entry.file;
      const Bytes bytes = ReadFileBytes(path);
      DibloadImageFacts fromFile = EmptyFacts(), fromMemory = EmptyFacts();
      const short fileCode = ReadImageFactsFile(path.string().c_str(), &fromFile);
      const short memoryCode = ReadImageFactsMemory(bytes.data(), static_cast<DWORD>(bytes.size()), &fromMemory);
      EXPECT_EQ(fileCode, memoryCode);
      if (fileCode == DIBLOAD_OK) EXPECT_EQ(fromFile, fromMemory);

      HGLOBAL dib = nullptr;
      const short loadCode =
          LoadImageDibMemory(bytes.data(), static_cast<DWORD>(bytes.size()), 24, 1, 0, nullptr, &dib, nullptr, 0);
      if (fileCode != DIBLOAD_OK) {
        EXPECT_NE(loadCode, DIBLOAD_OK) << "the facts refuse what the load takes: " << fileCode;
        if (fromFile.format != DIBLOAD_FORMAT_PNG) EXPECT_EQ(loadCode, fileCode);
      } else if (loadCode == DIBLOAD_OK) {
        dib::LockedBlock locked(dib);
        const BITMAPINFOHEADER h = dib::ReadHeader(locked.data());
        EXPECT_EQ(fromFile.width, static_cast<DWORD>(h.biWidth));
        EXPECT_EQ(fromFile.height, static_cast<DWORD>(h.biHeight));
        EXPECT_EQ(fromFile.bitsPerPixel, h.biBitCount);
        EXPECT_EQ(fromFile.colorCount, DibColorCount(locked.data()));
        ++agreed;
      } else {
        EXPECT_FALSE(entry.valid == "yes" && entry.WellFormed()) << "a valid file that does not load: " << loadCode;
      }
      GlobalFree(dib);
    }
  }
  EXPECT_GT(agreed, 300);
}

// The files of faults once found, many at the edge of a reader's rules: on
// every one that loads, the facts give what the load delivers (a file that
// does not load may have any code).
TEST_F(ImageFactsTest, TheFactsAgreeWithAFullLoadOnEveryRegressionFile) {
  const auto folder = std::filesystem::path(DIBLOAD_SOURCE_DIR) / "tests" / "regressions";
  int agreed = 0;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().extension() == ".md") continue;
    SCOPED_TRACE(item.path().filename().string());
    const Bytes bytes = ReadFileBytes(item.path());
    HGLOBAL dib = nullptr;
    const short loadCode =
        LoadImageDibMemory(bytes.data(), static_cast<DWORD>(bytes.size()), 24, 1, 0, nullptr, &dib, nullptr, 0);
    if (loadCode != DIBLOAD_OK) continue;
    DibloadImageFacts fromFile = EmptyFacts(), fromMemory = EmptyFacts();
    EXPECT_EQ(ReadImageFactsFile(item.path().string().c_str(), &fromFile), DIBLOAD_OK);
    EXPECT_EQ(ReadImageFactsMemory(bytes.data(), static_cast<DWORD>(bytes.size()), &fromMemory), DIBLOAD_OK);
    EXPECT_EQ(fromFile, fromMemory);
    {
      dib::LockedBlock locked(dib);
      const BITMAPINFOHEADER h = dib::ReadHeader(locked.data());
      EXPECT_EQ(fromFile.width, static_cast<DWORD>(h.biWidth));
      EXPECT_EQ(fromFile.height, static_cast<DWORD>(h.biHeight));
      EXPECT_EQ(fromFile.bitsPerPixel, h.biBitCount);
      EXPECT_EQ(fromFile.colorCount, DibColorCount(locked.data()));
    }
    GlobalFree(dib);
    ++agreed;
  }
  EXPECT_GE(agreed, 4);
}

TEST_F(ImageFactsTest, EachFormatSaysWhatItsHeadersRecord) {
  const struct {
    const char* file;
    DibloadImageFacts expected;
  } cases[] = {
      {"bmp/pal8w125.bmp", {0, DIBLOAD_FORMAT_BMP, 8, 125, 62, 252, 0, 0, 0, 0, 1}},
      {"bmp/rgb16-565.bmp", {0, DIBLOAD_FORMAT_BMP, 24, 127, 64, 0, 0, 0, 0, 0, 1}},
      {"png/basi0g01.png", {0, DIBLOAD_FORMAT_PNG, 1, 32, 32, 2, 0, 1, 0, 0, 1}},
      {"png/basn4a16.png", {0, DIBLOAD_FORMAT_PNG, 8, 32, 32, 256, 1, 0, 0, 0, 1}},
      {"png/tbbn3p08.png", {0, DIBLOAD_FORMAT_PNG, 8, 32, 32, 256, 1, 0, 0, 0, 1}},
      {"png/basn2c16.png", {0, DIBLOAD_FORMAT_PNG, 24, 32, 32, 0, 0, 0, 0, 0, 1}},
      {"jpeg/gen_progressive_rose.jpg", {0, DIBLOAD_FORMAT_JPEG, 24, 227, 149, 0, 0, 1, DIBLOAD_JPEG_COLOR_YCBCR, 0, 1}},
      {"jpeg/gen_grey_rose.jpg", {0, DIBLOAD_FORMAT_JPEG, 8, 227, 149, 256, 0, 0, DIBLOAD_JPEG_COLOR_GRAYSCALE, 0, 1}},
      {"jpeg/gen_cmyk_adobe_rose.jpg", {0, DIBLOAD_FORMAT_JPEG, 24, 227, 149, 0, 0, 0, DIBLOAD_JPEG_COLOR_CMYK, 0, 1}},
      {"jpeg/gen_rgb_rose.jpg", {0, DIBLOAD_FORMAT_JPEG, 24, 227, 149, 0, 0, 0, DIBLOAD_JPEG_COLOR_RGB, 0, 1}},
      {"jpeg/hopper_orientation_6.jpg", {0, DIBLOAD_FORMAT_JPEG, 24, 128, 128, 0, 0, 0, DIBLOAD_JPEG_COLOR_YCBCR, 6, 1}},
      {"gif/gen_anim3_bird.gif", {0, DIBLOAD_FORMAT_GIF, 8, 0, 0, 256, 0, 0, 0, 0, 3}},
      {"gif/gen_interlaced_im_bird.gif", {0, DIBLOAD_FORMAT_GIF, 8, 0, 0, 256, 0, 1, 0, 0, 1}},
      {"gif/gen_transparent_bird.gif", {0, DIBLOAD_FORMAT_GIF, 8, 0, 0, 256, 1, 0, 0, 0, 1}},
      {"gif/gen_gct2_bird.gif", {0, DIBLOAD_FORMAT_GIF, 1, 0, 0, 2, 0, 0, 0, 0, 1}},
      {"gif/gen_no_trailer_bird.gif", {0, DIBLOAD_FORMAT_GIF, 8, 0, 0, 256, 0, 0, 0, 0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    DibloadImageFacts got = EmptyFacts();
    ASSERT_EQ(ReadImageFactsFile((DataDir() / "corpus" / c.file).string().c_str(), &got), DIBLOAD_OK);
    DibloadImageFacts expected = c.expected;
    expected.size = got.size;
    if (expected.width == 0) {  // the corpus's bird: sizes as the GIF says
      expected.width = got.width;
      expected.height = got.height;
    }
    EXPECT_EQ(got, expected) << got;
  }
}

TEST_F(ImageFactsTest, AStructureTooSmallIsRefusedAndOneLargerKeepsItsTail) {
  const auto path = DataDir() / "corpus/bmp/pal8w125.bmp";
  EXPECT_EQ(ReadImageFactsFile(path.string().c_str(), nullptr), DIBLOAD_E_STRUCTURE_SIZE);
  for (DWORD size : {DWORD{0}, DWORD{4}, DWORD{DIBLOAD_IMAGE_FACTS_SIZE_V1 - 1}}) {
    DibloadImageFacts f{};
    f.size = size;
    EXPECT_EQ(ReadImageFactsFile(path.string().c_str(), &f), DIBLOAD_E_STRUCTURE_SIZE) << size;
    EXPECT_EQ(f.width, 0u);
  }
  std::vector<std::uint8_t> larger(sizeof(DibloadImageFacts) + 16, 0xEE);
  const DWORD size = static_cast<DWORD>(larger.size());
  std::memcpy(larger.data(), &size, sizeof size);
  ASSERT_EQ(ReadImageFactsFile(path.string().c_str(), reinterpret_cast<DibloadImageFacts*>(larger.data())), DIBLOAD_OK);
  EXPECT_EQ(reinterpret_cast<DibloadImageFacts*>(larger.data())->size, size);
  EXPECT_EQ(reinterpret_cast<DibloadImageFacts*>(larger.data())->width, 125u);
  for (std::size_t i = sizeof(DibloadImageFacts); i < larger.size(); ++i) EXPECT_EQ(larger[i], 0xEE) << i;
}

// 20,000 x 20,000 pictures of each format. The facts make no global block
// and at most the memory access (the one heap block of a memory input);
// the picture itself would need 50 MB to 1.2 GB.
struct LargeCase {
  const char* name;
  Bytes bytes;
  short bits;
};

std::vector<LargeCase> LargeCases() {
  return {{"BMP", LargeBmp(20000, 20000), 1},
          {"PNG", LargePng(20000, 20000), 1},
          {"JPEG", LargeJpeg(20000, 20000), 8},
          {"GIF", LargeGif(20000, 20000), 1}};
}

TEST_F(ImageFactsTest, ALargePictureIsAnsweredWithoutAnAllocationOfItsSize) {
  const auto file = std::filesystem::temp_directory_path() / "dibload_large_facts";
  for (const LargeCase& c : LargeCases()) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(file, c.bytes);
    for (int memory = 0; memory < 2; ++memory) {
      dibload::testing::FailAllocation(0);
      DibloadImageFacts f = EmptyFacts();
      const short code = memory ? ReadImageFactsMemory(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &f)
                                : ReadImageFactsFile(file.string().c_str(), &f);
      EXPECT_LE(dibload::testing::AllocationsCounted(), memory) << "the facts allocated through the platform";
      ASSERT_EQ(code, DIBLOAD_OK) << memory;
      EXPECT_EQ(f.width, 20000u);
      EXPECT_EQ(f.height, 20000u);
      EXPECT_EQ(f.bitsPerPixel, c.bits);
    }
  }
  std::filesystem::remove(file);
}

// Whatever the process holds now, and 64 MB more: far from the 1.2 GB of a
// 24-bit picture, or the 400 MB of an 8-bit one. Exits 0 when every case is
// answered.
[[noreturn]] void FactsInASmallAddressSpace(const std::vector<LargeCase>& cases) {
  std::FILE* status = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (status == nullptr || std::fscanf(status, "%lu", &pages) != 1) std::_Exit(2);
  std::fclose(status);
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
  const rlimit bound{limit, limit};
  if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(3);
  for (const LargeCase& c : cases) {
    DibloadImageFacts f = EmptyFacts();
    if (ReadImageFactsMemory(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &f) != DIBLOAD_OK) std::_Exit(4);
  }
  std::_Exit(0);
}

// libjpeg's own memory (its header read's tables) is not the platform's:
// in a child whose address space leaves no room for the picture, the facts
// still answer. The sanitizers reserve address space of their own.
TEST_F(ImageFactsTest, ALargePictureIsAnsweredInAnAddressSpaceTooSmallForIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
#endif
  const std::vector<LargeCase> cases = LargeCases();
  EXPECT_EXIT(FactsInASmallAddressSpace(cases), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dibload::test
