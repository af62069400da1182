// The system calls that the POSIX table retries on EINTR, and its close.
#ifndef ORAVEX_PLATFORM_POSIX_CALLS_H_
#define ORAVEX_PLATFORM_POSIX_CALLS_H_

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

namespace oravex {
namespace posix {

inline int RobustOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline int RobustFlock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

inline int RobustFtruncate(int fd, off_t size) {
  int result;
  do {
    result = ::ftruncate(fd, size);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Never retried: the descriptor is gone whatever close reports.
inline void RobustClose(int fd) { (void)::close(fd); }

}  // namespace posix
}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_CALLS_H_
