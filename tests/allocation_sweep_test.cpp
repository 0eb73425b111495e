// Every allocation of a load failed in turn, for every format, from a file
// and from memory, at 24 and at 8 bits: out of memory is a code of its own,
// never the end of the data. Each run must give
//   - a failure code that says memory ran out (-86, -91, or -98 for the
//     memory input), shown in exactly one box, the outputs untouched; or
//   - 1 with the whole picture: the same one as with nothing failing, or the
//     picture before a reduction that could not be made (its -86 or -102 in
//     one box), or no bitmap at all when the device bitmap itself could not
//     be had (the bitmap stage answers 1 whatever it makes);
// and leave no block, object or DC behind. A failure that is taken for the
// end of the data shows as a cut picture with 1, or as a "damaged" code.
//
// Each allocation is failed alone, then with every one after it failing too
// (memory that stays short).
#include <map>
#include <sstream>

#include "platform/heap.h"
#include "tests/support/every_load.h"

// libjpeg takes its memory from these (its "memory system"); defined here,
// they send its allocations through the platform heap too, so that the sweep
// fails them in turn like the library's own.
#define DIBLOAD_SEEN_BY_LIBJPEG extern "C" __attribute__((visibility("default")))
DIBLOAD_SEEN_BY_LIBJPEG void* jpeg_get_small(void*, std::size_t bytes) { return dibload::platform::HeapAllocate(bytes); }
DIBLOAD_SEEN_BY_LIBJPEG void jpeg_free_small(void*, void* object, std::size_t) { dibload::platform::HeapRelease(object); }
DIBLOAD_SEEN_BY_LIBJPEG void* jpeg_get_large(void*, std::size_t bytes) { return dibload::platform::HeapAllocate(bytes); }
DIBLOAD_SEEN_BY_LIBJPEG void jpeg_free_large(void*, void* object, std::size_t) { dibload::platform::HeapRelease(object); }

namespace dibload::test {
namespace {

using dibload::testing::FailAllocation;

struct SweepCase {
  Format format;
  const char* file;  // under tests/data/corpus
  short targetBits;
};

// A representative file of each road through each reader: plain and
// run-length BMPs, interlaced, palette and alpha PNGs, baseline, progressive
// and grey JPEGs, interlaced GIFs and GIFs of many small sub-blocks; at 24
// bits and reduced (or kept) at 8.
const SweepCase kCases[] = {
    {Format::kBmp, "bmp/gen_rgb24_bird.bmp", 24},
    {Format::kBmp, "bmp/gen_rgb24_bird.bmp", 8},
    {Format::kBmp, "bmp/gen_rle8_bird.bmp", 24},
    {Format::kBmp, "bmp/gen_rle8_bird.bmp", 8},
    {Format::kPng, "png/basi2c08.png", 24},
    {Format::kPng, "png/basi2c08.png", 8},
    {Format::kPng, "png/basn3p08.png", 24},
    {Format::kPng, "png/basn3p08.png", 8},
    {Format::kPng, "png/basn6a08.png", 8},
    {Format::kJpeg, "jpeg/gen_baseline_bird.jpg", 24},
    {Format::kJpeg, "jpeg/gen_baseline_bird.jpg", 8},
    {Format::kJpeg, "jpeg/gen_progressive_bird.jpg", 24},
    {Format::kJpeg, "jpeg/gen_grey_bird.jpg", 8},
    {Format::kGif, "gif/gen_interlaced_im_bird.gif", 24},
    {Format::kGif, "gif/gen_interlaced_im_bird.gif", 8},
    {Format::kGif, "gif/gen_subblocks_bird.gif", 8},
};

bool SaysOutOfMemory(short code, Road road) {
  return code == DIBLOAD_E_NO_IMAGE_MEMORY || code == DIBLOAD_E_NO_WORK_MEMORY ||
         (code == DIBLOAD_E_MEMORY_INPUT && road == Road::kMemory);
}

// Mean squared difference a channel between two pictures of one size.
double MeanSquaredError(const Rgb& a, const Rgb& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      const double d = double((a.pixels[i] >> shift) & 255) - double((b.pixels[i] >> shift) & 255);
      sum += d * d;
    }
  }
  return sum / (3.0 * double(a.pixels.size()));
}

// What one run with a failed allocation came to: the kind of outcome that it
// is, and what is wrong with it (empty when it holds).
struct Verdict {
  const char* kind;
  std::string fault;
};

Verdict Judge(const LoadResult& r, const std::vector<dibload::testing::MessageBoxRecord>& boxes,
              const LoadResult& whole, const LoadResult& unreduced, Road road) {
  std::ostringstream out;
  if (r.code != DIBLOAD_OK) {
    if (!SaysOutOfMemory(r.code, road)) out << "code " << r.code << " for an allocation failure; ";
    if (!r.bitmapUntouched || !r.paletteUntouched) out << "outputs written after a failure; ";
    if (boxes.size() != 1) out << boxes.size() << " boxes; ";
    else if (boxes[0].text != BoxTextOf(r.code)) out << "box \"" << boxes[0].text << "\" for " << r.code << "; ";
    return {"a code", out.str()};
  }
  if (!r.madeBitmap) {
    if (!boxes.empty()) out << boxes.size() << " boxes with no bitmap; ";
    return {"1 without a bitmap", out.str()};
  }
  if (r.picture == whole.picture) {
    if (!boxes.empty()) out << boxes.size() << " boxes with the whole picture; ";
    return {"1, the same picture", out.str()};
  }
  // The reduction's helpers (the exact colours of a picture of few colours,
  // the refinement) give way without memory: a palette chosen less well,
  // but the whole picture at its depth, silently.
  if (r.bitmapBits == whole.bitmapBits && boxes.empty() &&
      MeanSquaredError(r.picture, unreduced.picture) <= 4 * MeanSquaredError(whole.picture, unreduced.picture) + 4) {
    return {"1, reduced with a lesser palette", ""};
  }
  if (r.picture == unreduced.picture) {
    const bool named = boxes.size() == 1 && (boxes[0].text == BoxTextOf(DIBLOAD_E_NO_IMAGE_MEMORY) ||
                                             boxes[0].text == BoxTextOf(DIBLOAD_E_COLOR_REDUCTION));
    if (!named) out << boxes.size() << " boxes with the unreduced picture; ";
    return {"1, unreduced (reduction failed)", out.str()};
  }
  out << "1 with another picture (" << r.picture.width << "x" << r.picture.height << " at " << r.bitmapBits
      << " bits, mean squared error " << MeanSquaredError(r.picture, unreduced.picture) << " where the whole one has "
      << MeanSquaredError(whole.picture, unreduced.picture) << ")" << (boxes.empty() ? "" : ", a box: ")
      << (boxes.empty() ? "" : boxes[0].text) << "; ";
  return {"1, another picture", out.str()};
}

class AllocationSweepTest : public LeakCheckedTest {};

TEST_F(AllocationSweepTest, EveryAllocationFailedGivesOutOfMemoryOrTheWholePicture) {
  dibload::testing::RecordMessageBoxes(true);
  long runs = 0;
  std::map<std::string, long> sites;  // by format and road
  for (const SweepCase& c : kCases) {
    const auto path = DataDir() / "corpus" / c.file;
    const Bytes bytes = ReadFileBytes(path);
    ASSERT_FALSE(bytes.empty()) << c.file;
    for (Road road : {Road::kFile, Road::kMemory}) {
      SCOPED_TRACE(std::string(c.file) + " from " + NameOf(road) + " at " + std::to_string(c.targetBits));
      FailAllocation(0);
      const LoadResult whole = LoadThrough(c.format, road, path, bytes, {.targetBits = c.targetBits, .showErrors = 1});
      const long allocations = dibload::testing::AllocationsCounted();
      const LoadResult unreduced = LoadThrough(c.format, road, path, bytes, {.targetBits = 24, .showErrors = 1});
      ASSERT_EQ(whole.code, DIBLOAD_OK);
      ASSERT_TRUE(whole.madeBitmap);
      ASSERT_TRUE(Boxes().empty());
      ASSERT_GT(allocations, 0);
      sites[std::string(NameOf(c.format)) + " from " + NameOf(road)] += allocations;
      std::map<std::string, int> kinds;
      int faults = 0;
      for (bool staysShort : {false, true}) {
        for (long n = 1; n <= allocations; ++n) {
          const auto live = dibload::testing::Live();
          FailAllocation(n, !staysShort);
          const LoadResult r = LoadThrough(c.format, road, path, bytes, {.targetBits = c.targetBits, .showErrors = 1});
          FailAllocation(0);
          ++runs;
          const Verdict v = Judge(r, Boxes(), whole, unreduced, road);
          ++kinds[r.code == DIBLOAD_OK ? v.kind : std::to_string(r.code)];
          if (!v.fault.empty()) {
            std::ostringstream where;
            where << "allocation " << n << " of " << allocations << (staysShort ? " and every later one" : "") << ": "
                  << v.fault;
            // A few messages a case find the fault; the count says how often.
            if (faults < 3) ADD_FAILURE() << where.str();
            ++faults;
          }
          EXPECT_EQ(dibload::testing::Live(), live) << "allocation " << n << (staysShort ? " on" : "") << " left something";
        }
      }
      EXPECT_EQ(faults, 0) << "runs that did not hold";
      std::printf("  %-34s %-6s %2d bits: %3ld allocations;", c.file, NameOf(road), c.targetBits, allocations);
      for (const auto& [kind, count] : kinds) std::printf(" %s x%d;", kind.c_str(), count);
      std::printf("\n");
    }
  }
  long total = 0;
  for (const auto& [name, count] : sites) {
    std::printf("  allocation sites, %-16s %4ld\n", name.c_str(), count);
    total += count;
  }
  std::printf("  %ld allocation sites, %ld loads with an allocation failed\n", total, runs);
}

}  // namespace
}  // namespace dibload::test
