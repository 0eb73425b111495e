// The two inputs of a reader: TMemAccess over the caller's memory, and the
// file stream, behind the readers' common face.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "readers/input_source.h"
#include "tests/support/fifo_feed.h"
#include "tests/support/test_support.h"

namespace dibload::test {
namespace {

// Checks the two ways a reader gets its bytes: TMemAccess directly, then InputSource over a memory
// block, a regular file and a pipe. Inputs come from Counting, so a byte's value tells the offset
// it was read from. The tests move the position by reads, skips and seeks, then compare the
// counts, values and end state reported. The order of calls matters, since on a pipe an earlier
// Length or Read decides which later seeks succeed.
class InputSourceTest : public LeakCheckedTest {};

// The byte at offset k holds k + 1, kept to 8 bits: offset 14 holds 15, offset 255 wraps to 0,
// offset 299 holds 44. Blocks under 256 bytes contain no 0, so a 0 read from one is not data.
Bytes Counting(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return bytes;
}

TEST_F(InputSourceTest, SeekingToFourteenAfterReadingRestartsAtTheFifteenthByte) {
  const Bytes block = Counting(100);
  TMemAccess access(block.data(), 100);
  std::uint8_t scratch[54];
  EXPECT_EQ(access.Read(scratch, 54), 54u);
  access.Seek(14, 0);
  std::uint8_t next = 0;
  access.Read(&next, 1);
  EXPECT_EQ(next, 15);
  EXPECT_EQ(access.Good(), 1);
}

TEST_F(InputSourceTest, GoodTurnsZeroOnlyAfterGoingPastTheEnd) {
  const Bytes block = Counting(3);
  TMemAccess access(block.data(), 3);
  EXPECT_EQ(access.GetByte(), 1);
  EXPECT_EQ(access.GetByte(), 2);
  EXPECT_EQ(access.GetByte(), 3);
  EXPECT_EQ(access.Good(), 1) << "the last byte itself is fine";
  EXPECT_EQ(access.GetByte(), 0) << "nothing left reads as 0, so scanning loops end";
  EXPECT_EQ(access.Good(), 0);
  // Offset 0 is a valid position again, yet the failure sticks: a caller can check Good once after
  // many reads.
  access.Seek(0, 0);
  EXPECT_EQ(access.Good(), 0) << "and stays 0";
}

TEST_F(InputSourceTest, ReadsDeliverNoMoreThanRemainsAndNeverWriteMore) {
  const Bytes block = Counting(5);
  TMemAccess access(block.data(), 5);
  // The 0xEE filler shows which bytes Read left alone. After skipping 3 of 5 bytes only 4 and 5
  // remain, so out[2] must still be 0xEE.
  std::uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  access.Skip(3);
  EXPECT_EQ(access.Read(out, 8), 2u);
  EXPECT_EQ((Bytes(out, out + 3)), (Bytes{4, 5, 0xEE}));
  EXPECT_EQ(access.Good(), 0);

  TMemAccess empty(block.data(), 0);
  EXPECT_EQ(empty.Read(out, 1), 0u);
  EXPECT_EQ(empty.Good(), 0);
  // A fresh access for each case, because Good never recovers on one that has already failed.
  TMemAccess skipping(block.data(), 5);
  skipping.Skip(6);
  EXPECT_EQ(skipping.Good(), 0);
  TMemAccess seeking(block.data(), 5);
  seeking.Seek(-1, 0);
  EXPECT_EQ(seeking.Good(), 0);
  // The refused seek leaves the position at the block's length, so nothing remains to be read.
  EXPECT_EQ(seeking.Position(), 5u);
}

TEST_F(InputSourceTest, AMemoryBlockWinsOverAFileNameAndIsLeftAlone) {
  const Bytes block = Counting(10);
  const Bytes before = block;
  short code = 0;
  readers::InputSource source("/this/file/does/not/exist", block.data(), 10, &code);
  EXPECT_EQ(code, DIBLOAD_OK);
  std::uint8_t out[4];
  EXPECT_EQ(source.Read(out, 4), 4u);
  // Length counts from the start of the input, so the 4 bytes already read are still in the 10.
  EXPECT_EQ(source.Length(~0ull), 10u);
  EXPECT_EQ(source.Length(6), 6u) << "counted up to what is asked";
  EXPECT_EQ(block, before);
}

TEST_F(InputSourceTest, FilesThatCannotBeOpenedAndMemoryThatCannotBeHadHaveTheirCodes) {
  short code = 0;
  { readers::InputSource missing("/this/file/does/not/exist", nullptr, 0, &code); }
  EXPECT_EQ(code, DIBLOAD_E_CANNOT_OPEN);
  { readers::InputSource directory(std::filesystem::temp_directory_path().string().c_str(), nullptr, 0, &code); }
  EXPECT_EQ(code, DIBLOAD_E_CANNOT_OPEN);
  { readers::InputSource none(nullptr, nullptr, 0, &code); }
  EXPECT_EQ(code, DIBLOAD_E_CANNOT_OPEN);
  // Aimed at the allocation made inside the source below; building the vector in between does not
  // use it up.
  dibload::testing::FailAllocation(1);
  const Bytes block = Counting(4);
  { readers::InputSource memory(nullptr, block.data(), 4, &code); }
  EXPECT_EQ(code, DIBLOAD_E_MEMORY_INPUT);
}

TEST_F(InputSourceTest, AFileReadsLikeTheSameBytesInMemory) {
  const Bytes bytes = Counting(70000);
  const auto path = std::filesystem::temp_directory_path() / "dibload_input_source_test.bin";
  WriteFileBytes(path, bytes);
  {  // closed before the file is removed, as Windows needs
    short code = 0;
    readers::InputSource file(path.string().c_str(), nullptr, 0, &code);
    ASSERT_EQ(code, DIBLOAD_OK);
    EXPECT_EQ(file.Length(~0ull), 70000u);
    // Two bytes before the end, so the read of 4 comes up short at 2. The first of them is 69999
    // modulo 256, which is 111.
    EXPECT_TRUE(file.SeekFromStart(69998));
    std::uint8_t out[4] = {};
    EXPECT_EQ(file.Read(out, 4), 2u);
    EXPECT_EQ(out[0], bytes[69998]);
    EXPECT_TRUE(file.SeekFromStart(14)) << "a seek after the end of the file still works";
    EXPECT_EQ(file.Read(out, 1), 1u);
    EXPECT_EQ(out[0], 15);
    EXPECT_FALSE(file.SeekFromStart(70001));
  }
  std::filesystem::remove(path);
}

TEST_F(InputSourceTest, AStreamIsHeldNoFurtherThanAskedAndReadsOnPastTheHeldBytes) {
  const Bytes bytes = Counting(300);
  FifoFeed fifo("dibload_input_fifo", bytes);
  ASSERT_TRUE(fifo.Made());
  short code = 0;
  {
    readers::InputSource stream(fifo.Name().c_str(), nullptr, 0, &code);
    ASSERT_EQ(code, DIBLOAD_OK);
    std::uint8_t out[300] = {};
    EXPECT_EQ(stream.Read(out, 4), 4u);
    EXPECT_EQ(stream.KnownLength(), std::nullopt) << "a stream's length is not known ahead";
    // The 50 includes the 4 bytes already read, so offsets 4 to 49 are held for later reads.
    EXPECT_EQ(stream.Length(50), 50u) << "counted, and held, up to what is asked";
    EXPECT_EQ(stream.KnownLength(), std::nullopt);
    EXPECT_FALSE(stream.SeekFromStart(2)) << "before the held bytes";
    EXPECT_TRUE(stream.SeekFromStart(10));
    // Offsets 10 to 49 give 40 held bytes and the stream gives 20 more, leaving the position at
    // 70.
    EXPECT_EQ(stream.Read(out, 60), 60u) << "the held bytes, then the stream after them";
    EXPECT_EQ(Bytes(out, out + 60), Bytes(bytes.begin() + 10, bytes.begin() + 70));
    // Offset 20 was within reach before the last read, but reading beyond offset 49 gave up the
    // way back.
    EXPECT_FALSE(stream.SeekFromStart(20)) << "the stream has gone past the held bytes";
    // 300 bytes less the 70 passed leaves 230, the last landing in out[229].
    EXPECT_EQ(stream.Read(out, 300), 230u);
    EXPECT_EQ(out[229], bytes[299]);
    EXPECT_TRUE(stream.AtEnd());
  }
}

TEST_F(InputSourceTest, AFileKnowsItsLengthAfterAReadCameUpShort) {
  const Bytes bytes = Counting(300);
  // The process id keeps test processes running at the same time off each other's file.
  const auto path = std::filesystem::temp_directory_path() / ("dibload_input_short_read_" + std::to_string(getpid()));
  WriteFileBytes(path, bytes);
  short code = 0;
  {
    readers::InputSource file(path.string().c_str(), nullptr, 0, &code);
    ASSERT_EQ(code, DIBLOAD_OK);
    std::uint8_t out[400] = {};
    EXPECT_EQ(file.Read(out, 400), 300u);
    EXPECT_EQ(file.KnownLength(), 300u) << "a stream that failed its last read still has a length";
    EXPECT_EQ(file.KnownRemaining(), 0u);
    // Unlike TMemAccess, a file source recovers from a read past its end once it seeks back.
    EXPECT_TRUE(file.SeekFromStart(10));
    EXPECT_EQ(file.Read(out, 1), 1u);
    EXPECT_EQ(out[0], 11);
  }
  std::filesystem::remove(path);
}

TEST_F(InputSourceTest, AShortStreamHeldWholeKnowsItsLength) {
  const Bytes bytes = Counting(100);
  FifoFeed fifo("dibload_input_fifo_short", bytes);
  ASSERT_TRUE(fifo.Made());
  short code = 0;
  {
    readers::InputSource stream(fifo.Name().c_str(), nullptr, 0, &code);
    ASSERT_EQ(code, DIBLOAD_OK);
    std::uint8_t out[100] = {};
    EXPECT_EQ(stream.Read(out, 14), 14u);
    // Asking for more than the stream holds makes the count reach its end, which is what lets
    // KnownLength answer below. The pipe test above stopped at 50 of 300 and learned no length.
    EXPECT_EQ(stream.Length(1000), 100u) << "the whole stream, shorter than asked";
    EXPECT_EQ(stream.KnownLength(), 100u);
    EXPECT_TRUE(stream.SeekFromStart(14));
    // 100 less 14 leaves 86, all served from held bytes; out[85] is offset 99, value 100.
    EXPECT_EQ(stream.Read(out, 100), 86u);
    EXPECT_EQ(out[85], 100);
  }
}

}  // namespace
}  // namespace dibload::test
