// The thread's last error as the POSIX table keeps it, and the one
// translation of errno into an outcome.
#ifndef ORAVEX_PLATFORM_POSIX_ERRORS_H_
#define ORAVEX_PLATFORM_POSIX_ERRORS_H_

#include <errno.h>

#include <cstdint>

#include "platform/platform.h"

namespace oravex {
namespace posix {

inline thread_local std::uint32_t t_last_error = 0;

inline void StoreErrno() { t_last_error = static_cast<std::uint32_t>(errno); }

inline PlatformStatus Fail() {
  StoreErrno();
  return PlatformStatus::kFailed;
}

// Records `error` as the last error and returns its outcome.
PlatformStatus PosixError(int error);

}  // namespace posix
}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_ERRORS_H_
