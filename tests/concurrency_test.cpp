// Loads side by side: every corpus image of every format, from a file and
// from memory, at a depth drawn for it (fixed seed), then its picture taken
// into a block and through ConvertDib to another depth drawn for it. Each
// task is done once alone, then again by eight threads at once in a
// shuffled order; every result must be the one done alone. Built for the
// thread sanitizer's eyes (the tsan preset), which must find no race.
#include <atomic>
#include <thread>

#include "tests/support/every_load.h"
#include "tests/support/mutations.h"

namespace dibload::test {
namespace {

struct Task {
  Format format;
  Road road;
  std::filesystem::path path;
  const Bytes* bytes;
  short targetBits;
  short convertTo;
};

// What a task made, as plain values.
struct Outcome {
  short code = 0;
  int bitmapBits = 0;
  Rgb picture;
  short convertCode = 0;
  Bytes converted;  // the block ConvertDib handed back, or nothing
  bool operator==(const Outcome&) const = default;
};

// A 24-bit packed DIB of a picture, in a new block.
HGLOBAL BlockOfPicture(const Rgb& picture) {
  const std::size_t stride = (std::size_t(picture.width) * 3 + 3) / 4 * 4;
  Bytes pixels(stride * std::size_t(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    std::uint8_t* row = pixels.data() + std::size_t(picture.height - 1 - y) * stride;  // bottom-up
    for (int x = 0; x < picture.width; ++x) {
      const std::uint32_t c = picture.pixels[std::size_t(y) * picture.width + x];
      row[3 * x] = std::uint8_t(c);
      row[3 * x + 1] = std::uint8_t(c >> 8);
      row[3 * x + 2] = std::uint8_t(c >> 16);
    }
  }
  return BlockOf(PackedDib({.width = picture.width, .height = picture.height, .bits = 24,
                            .sizeImage = static_cast<std::uint32_t>(pixels.size())},
                           {}, pixels));
}

Outcome Perform(const Task& t) {
  Outcome out;
  const LoadResult r = LoadThrough(t.format, t.road, t.path, *t.bytes, {.targetBits = t.targetBits});
  out.code = r.code;
  out.bitmapBits = r.bitmapBits;
  out.picture = r.picture;
  if (r.code == DIBLOAD_OK && r.picture.width > 0) {
    HGLOBAL source = BlockOfPicture(r.picture);
    HGLOBAL result = nullptr;
    out.convertCode = ConvertDib(source, &result, 24, t.convertTo, 1, 0, nullptr);
    if (result != nullptr) {
      out.converted = BytesOf(result);
      GlobalFree(result);
    }
    GlobalFree(source);
  }
  return out;
}

class ConcurrencyTest : public LeakCheckedTest {};

TEST_F(ConcurrencyTest, EightThreadsLoadAndConvertAsEachDoesAlone) {
  // Every corpus file, as its extension names its format.
  std::vector<std::pair<std::filesystem::path, Bytes>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(DataDir() / "corpus")) {
    Format format;
    if (!entry.is_regular_file() || entry.path().parent_path().filename() == "ref") continue;
    if (!FormatOfPath(entry.path(), &format)) continue;
    files.emplace_back(entry.path(), ReadFileBytes(entry.path()));
  }
  ASSERT_GT(files.size(), 300u);

  mutations::Random random(20261220);
  static const short kDepths[] = {24, 8, 4, 1, 0};
  std::vector<Task> tasks;
  for (const auto& [path, bytes] : files) {
    Format format;
    FormatOfPath(path, &format);
    for (Road road : {Road::kFile, Road::kMemory}) {
      tasks.push_back({format, road, path, &bytes, kDepths[random.Below(5)], kDepths[1 + random.Below(4)]});
    }
  }

  std::vector<Outcome> alone;
  for (const Task& t : tasks) alone.push_back(Perform(t));

  // Each task again, in a shuffled order, dealt out to the threads.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < tasks.size(); ++i) order.push_back(i);
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.Below(i)]);
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<std::size_t>> differing(8);
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (std::size_t at; (at = next.fetch_add(1)) < order.size();) {
        const std::size_t i = order[at];
        if (!(Perform(tasks[i]) == alone[i])) differing[k].push_back(i);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::size_t faults = 0;
  for (const auto& list : differing) {
    for (std::size_t i : list) {
      if (faults++ < 10) {
        ADD_FAILURE() << tasks[i].path.filename() << " from " << NameOf(tasks[i].road) << " at " << tasks[i].targetBits
                      << ", then to " << tasks[i].convertTo << ": not as alone";
      }
    }
  }
  EXPECT_EQ(faults, 0u);
  std::printf("  %zu tasks (%zu files, file and memory), %zu loads and conversions side by side on 8 threads\n",
              tasks.size(), files.size(), order.size());
}

}  // namespace
}  // namespace dibload::test
