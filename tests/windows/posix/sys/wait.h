// The suites' Windows build (see ../../posix_shim.h): fork and waitpid as
// stubs that fail, for POSIX-only cases listed in linux_only.txt.
#pragma once

#include <cerrno>
#include <sys/types.h>

inline pid_t fork() {
  errno = ENOSYS;
  return -1;
}
inline pid_t waitpid(pid_t, int*, int) {
  errno = ENOSYS;
  return -1;
}
#define WIFEXITED(status) 0
#define WEXITSTATUS(status) 0
#define WIFSIGNALED(status) 0
#define WTERMSIG(status) 0
