// The operating-system calls that the channel and the registry rely on, as
// one table of function pointers, listed in platform_operations.inc.
// platform_win32.cc and platform_posix.cc each define the native table; the
// build compiles exactly one of them.
// Tests may swap the table (SetPlatform) to fail or record any call.
//
// Handles cross this interface as opaque integers; 0 is "no handle".
// Texts are zero-terminated UTF-16. Kernel-object names carry their Windows
// namespace prefix ("Global\", "Local\"); the POSIX table maps them.
#ifndef ORAVEX_PLATFORM_PLATFORM_H_
#define ORAVEX_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oravex {

// Outcome of a platform call. The OS error code of the last failed call of
// the thread is kept and readable through platform::LastError().
enum class [[nodiscard]] PlatformStatus : int32_t {
  kOk,
  kNotFound,          // the file does not exist (its directory does)
  kAlreadyExists,     // create_directory: the directory is there already
  kSharingViolation,  // another open holds the file in a conflicting mode
  kTimedOut,          // wait_mutex: not obtained in time
  kAbandoned,         // wait_mutex: obtained; the previous owner died holding it
  kFailed,            // anything else
};

using NativeHandle = std::intptr_t;
constexpr NativeHandle kNoHandle = 0;

// Whose directory create_directory makes or finds there.
enum class DirectoryOwner : int32_t {
  kHost,     // the host's base directory: used as given, links included
  kLibrary,  // a directory the library names inside the base (a channel's,
             // the registry's): one found there that another user could
             // change is refused (POSIX; see platform_posix.cc)
};

// What the caller opens a file for. The access and the opens admitted
// meanwhile follow from it (AccessOf, ShareOf); only a kLog open is one
// that suspend_file may suspend.
enum class FilePurpose : int32_t {
  kLog,    // a log that every call opens: its owner may suspend it between
           // calls and resume it at the next
  kLease,  // a lease file or ready marker, held exclusively
  kProbe,  // whether another open holds the file
  kRead,   // a plain read
};

enum class FileAccess : int32_t { kRead, kReadWrite };

// Which other opens the file admits while this handle is open.
enum class FileShare : int32_t {
  kNone,       // exclusive
  kRead,       // readers only
  kReadWrite,  // everything
};

constexpr FileAccess AccessOf(FilePurpose purpose) {
  return purpose == FilePurpose::kLog || purpose == FilePurpose::kLease
             ? FileAccess::kReadWrite
             : FileAccess::kRead;
}

constexpr FileShare ShareOf(FilePurpose purpose) {
  switch (purpose) {
    case FilePurpose::kLease:
      return FileShare::kNone;
    case FilePurpose::kProbe:
      return FileShare::kReadWrite;
    case FilePurpose::kLog:
    case FilePurpose::kRead:
      break;
  }
  return FileShare::kRead;
}

enum class FileDisposition : int32_t {
  kOpenAlways,    // create the file if it is missing
  kOpenExisting,  // fail with kNotFound if it is missing
};

// Identifies the file behind an open handle, stable for the file's life.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  // When the file last changed, as the system keeps it (POSIX ctime in ns,
  // Windows last write time): any write moves it, whoever makes it. Not
  // part of what identifies the file; 0 where the platform keeps none.
  std::int64_t last_change = 0;
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.file == b.file;
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) {
    return !(a == b);
  }
};

constexpr std::uint32_t kSha256Size = 32;

// The table, one field per operation of platform_operations.inc, where
// each operation's contract is.
struct PlatformOps {
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  Result(*slot) Parameters;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
};

// The native table of the platform the library was built for.
const PlatformOps& NativePlatform();

// Replaces the table used by every call; nullptr restores the native one.
// Tests only; not thread-safe against running calls.
void SetPlatform(const PlatformOps* ops);

// The path separator written where a path is built ('\\' or '/').
extern const char16_t kPathSeparator;

// The form of an already resolved full path that the platform's file calls
// accept at any length ("\\?\" on Windows; unchanged elsewhere).
std::u16string ExtendedLengthPath(std::u16string_view full_path);

namespace platform {

// One wrapper per operation, named as the operation, over the current
// table; platform_operations.inc has the contracts.
const PlatformOps& Current();

#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  inline Result Name Parameters { return Current().slot Arguments; }
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION

}  // namespace platform

}  // namespace oravex

#endif  // ORAVEX_PLATFORM_PLATFORM_H_
