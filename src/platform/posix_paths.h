// Paths as the POSIX table takes them: the UTF-8 form of a UTF-16 path,
// its parent directory, and the outcome of a call that failed on it.
#ifndef ORAVEX_PLATFORM_POSIX_PATHS_H_
#define ORAVEX_PLATFORM_POSIX_PATHS_H_

#include <string>

#include "platform/platform.h"

namespace oravex {
namespace posix {

// False, with the last error EINVAL, for an empty path or one that does not
// convert.
bool PathToUtf8(const char16_t* path, std::string* out);

// The directory that holds `path`'s last component.
std::string ParentOf(const std::string& path);

// The outcome of a call on `path` that failed with `error`. ENOENT names a
// missing file and a missing directory on its path alike; only the first is
// kNotFound, as on Windows.
PlatformStatus PathError(const std::string& path, int error);

// Flushes `directory`'s entries to stable storage; false with the last
// error set when that fails.
bool SyncDirectory(const std::string& directory);

}  // namespace posix
}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_PATHS_H_
