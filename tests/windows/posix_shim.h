// Forced into the suites' Windows build: lets their POSIX-only cases (FIFOs,
// child processes, resource limits, SIGPIPE) compile there, where they fail
// at once and are listed in linux_only.txt, without a guard around each
// (posix/sys/ holds the headers that Windows lacks, as stubs).
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

// Windows has no FIFO in its file system: a named pipe is no path of it.
inline int mkfifo(const char*, int) {
  errno = ENOSYS;
  return -1;
}

#ifndef SIGPIPE
#define SIGPIPE 13  // never raised on Windows: a write to a closed pipe fails instead
#endif
#include <csignal>

// Children, limits: see posix/sys/wait.h and posix/sys/resource.h.
#ifndef _SC_PAGESIZE
#define _SC_PAGESIZE 30
inline long sysconf(int) { return 4096; }
#endif
#if defined(_WIN64)
// The C runtime's write takes an unsigned int count; POSIX's a size_t.
inline long long write(int file, const void* data, unsigned long long bytes) {
  return ::write(file, data, static_cast<unsigned int>(bytes > 0x7FFFFFFFu ? 0x7FFFFFFFu : bytes));
}
#endif
