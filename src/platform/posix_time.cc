/*
 * Gives the wall clock as 100-ns intervals counted from 1601, by scaling the POSIX realtime
 * clock's seconds and nanoseconds and shifting their 1970 epoch.
 */
#include <time.h>

#include "platform/posix_ops.h"

namespace oravex {
namespace posix {

std::uint64_t SystemTime() {
  // 100-ns intervals from 1601-01-01 to 1970-01-01.
  constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return kEpochOffset + static_cast<std::uint64_t>(now.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100U;
}

}  // namespace posix
}  // namespace oravex
