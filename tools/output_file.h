// An output that is written whole or not at all.
//
// A file is written to a temporary file beside it (in the directory of the
// file a symbolic link leads to), every write and the close checked, and
// renamed over the output only when whole: a failure never leaves half a
// file where a good one stood, nor a temporary behind. An output that is no
// regular file (standard output, /dev/null, /dev/full, a pipe) is written
// straight, with the same checks. An interrupt or termination signal removes
// the temporaries being written before the tool ends.
#pragma once

#include <cstddef>
#include <string>

namespace dibload::tools {

// Whether files can be made in `dir`, tried by making one (a permission
// check alone would pass for root on a read-only or special file system).
// False with `error` naming the directory and the system's reason.
bool CheckWritableDirectory(const std::string& dir, std::string* error);

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // an output not committed leaves nothing behind

  // Makes ready to write `path` ("-": standard output) before anything is
  // decoded, so that a missing or unwritable directory shows at once.
  // noClobber: refuse when the output exists. False with `error` one
  // line naming the output and the system's reason.
  bool Open(const std::string& path, bool noClobber, std::string* error);
  bool Write(const void* bytes, std::size_t size, std::string* error);
  // Closes and puts the output in place. False as above, nothing replaced.
  bool Commit(std::string* error);

 private:
  bool Fail(const std::string& what, int error, std::string* text);
  bool Refuse(std::string* text);

  std::string path_;       // as the user named it
  std::string target_;     // the file replaced (links followed)
  std::string temporary_;  // empty when written straight
  int fd_ = -1;
  bool ownsFd_ = false;
  bool noClobber_ = false;
  unsigned mode_ = 0;
  void* slot_ = nullptr;  // where a signal finds the temporary to remove
};

}  // namespace dibload::tools
