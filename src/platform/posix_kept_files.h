// The descriptors of logs that keep_file leaves open and open_file takes
// back (the containers are in posix_kept.h).
#ifndef ORAVEX_PLATFORM_POSIX_KEPT_FILES_H_
#define ORAVEX_PLATFORM_POSIX_KEPT_FILES_H_

#include <string>

#include "platform/platform.h"
#include "platform/posix_fork.h"

namespace oravex {
namespace posix {

// Opens again the descriptor kept for `native`, or returns false when none
// names the file there now. The path is checked under the flock, so that
// the stat also gives the size a fresh open's fstat would. A lock refused
// by another open on the file still there is the refusal a fresh open
// would meet; the descriptor is kept again. Any other failure to lock (a
// forked child's inert descriptor) lets a fresh open decide.
bool ReopenKept(ForkExclusion& no_fork, const std::string& native,
                NativeHandle* file, PlatformStatus* status);

}  // namespace posix
}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_KEPT_FILES_H_
