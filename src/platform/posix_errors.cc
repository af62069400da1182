/*
 * Maps an errno value to an outcome and leaves the raw number in a thread-local, which LastError()
 * reads back on the same thread.
 */
#include "platform/posix_errors.h"

#include <errno.h>

#include "platform/posix_ops.h"

namespace oravex {
namespace posix {

PlatformStatus PosixError(int error) {
  t_last_error = static_cast<std::uint32_t>(error);
  switch (error) {
    case ENOENT:
      return PlatformStatus::kNotFound;
    case EEXIST:
      return PlatformStatus::kAlreadyExists;
    // Equal to EAGAIN on Linux, so both give this outcome.
    case EWOULDBLOCK:
      return PlatformStatus::kSharingViolation;
    default:
      return PlatformStatus::kFailed;
  }
}

std::uint32_t LastError() { return t_last_error; }

}  // namespace posix
}  // namespace oravex
