// A named pipe under the temporary directory, fed from a thread: what a
// load meets when its file cannot seek. The feed writes its head, then (if
// given a filler) bytes of the filler until the reader closes its end or
// the limit is reached, and closes; a reader that closes early is no
// fault (SIGPIPE is ignored while the feed lives, the write fails instead).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dibload::test {

class FifoFeed {
 public:
  // `name` gets the process id, so that suites running side by side do not meet.
  FifoFeed(const std::string& name, std::vector<std::uint8_t> head, std::optional<std::uint8_t> filler = std::nullopt,
           std::size_t limit = SIZE_MAX)
      : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))),
        head_(std::move(head)),
        filler_(filler),
        limit_(filler ? limit : std::min(limit, head_.size())),
        previousSigpipe_(std::signal(SIGPIPE, SIG_IGN)) {
    std::filesystem::remove(path_);
    made_ = mkfifo(path_.string().c_str(), 0600) == 0;
    if (made_) writer_ = std::thread([this] { Feed(); });
  }
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;
  ~FifoFeed() {
    Finish();
    std::filesystem::remove(path_);
    std::signal(SIGPIPE, previousSigpipe_);
  }

  bool Made() const { return made_; }
  const std::filesystem::path& Path() const { return path_; }
  std::string Name() const { return path_.string(); }

  // Waits for the writer. Should the reader never have opened the pipe, the
  // writer is still waiting for one in open: a reader that opens and closes
  // at once lets it go.
  void Finish() {
    if (!writer_.joinable()) return;
    if (const int unblock = open(path_.string().c_str(), O_RDONLY | O_NONBLOCK); unblock >= 0) close(unblock);
    writer_.join();
  }
  // After Finish: how many bytes went, and whether the reader closed first.
  std::size_t Written() const { return written_; }
  bool CutOff() const { return cutOff_; }

 private:
  void Feed() {
    const int out = open(path_.string().c_str(), O_WRONLY);
    if (out < 0) return;
    const std::vector<std::uint8_t> chunk(filler_ ? std::size_t{1} << 16 : 0, filler_.value_or(0));
    while (written_ < limit_) {
      const bool inHead = written_ < head_.size();
      const std::uint8_t* from = inHead ? head_.data() + written_ : chunk.data();
      const std::size_t count = std::min(inHead ? head_.size() - written_ : chunk.size(), limit_ - written_);
      const auto n = write(out, from, count);
      if (n < 0) {
        cutOff_ = errno == EPIPE;
        break;
      }
      written_ += static_cast<std::size_t>(n);
    }
    close(out);
  }

  std::filesystem::path path_;
  std::vector<std::uint8_t> head_;
  std::optional<std::uint8_t> filler_;
  std::size_t limit_;
  void (*previousSigpipe_)(int);
  bool made_ = false;
  std::size_t written_ = 0;
  bool cutOff_ = false;
  std::thread writer_;
};

}  // namespace dibload::test
