// The suites' Windows build (see ../../posix_shim.h): setrlimit as a stub
// that fails, for POSIX-only cases listed in linux_only.txt.
#pragma once

#include <cerrno>

typedef unsigned long long rlim_t;
struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};
#define RLIMIT_AS 9
inline int setrlimit(int, const rlimit*) {
  errno = ENOSYS;
  return -1;
}
