// The suites' Windows build (see ../../posix_shim.h): setrlimit and
// getrusage as stubs that fail, for POSIX-only cases listed in linux_only.txt.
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

struct rusage {
  long ru_maxrss;
};
#define RUSAGE_SELF 0
inline int getrusage(int, rusage* usage) {
  usage->ru_maxrss = 0;
  errno = ENOSYS;
  return -1;
}
