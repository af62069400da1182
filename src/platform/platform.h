// The operating-system calls that the channel and the registry rely on, as
// one table of function pointers. platform_win32.cc and platform_posix.cc
// each define the native table; the build compiles exactly one of them.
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

enum class FileAccess : int32_t { kRead, kReadWrite };

// Which other opens the file admits while this handle is open.
enum class FileShare : int32_t {
  kNone,       // exclusive: lease files and ready markers
  kRead,       // readers only: the logs during a call
  kReadWrite,  // everything: the peer-ready probe
};

enum class FileDisposition : int32_t {
  kOpenAlways,    // create the file if it is missing
  kOpenExisting,  // fail with kNotFound if it is missing
};

// Identifies the file behind an open handle, stable for the file's life.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.file == b.file;
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) {
    return !(a == b);
  }
};

constexpr std::uint32_t kSha256Size = 32;

struct PlatformOps {
  // Creates one directory (not its parents). kAlreadyExists when something
  // is there already; kFailed instead for a directory of the library's that
  // another user could change.
  PlatformStatus (*create_directory)(const char16_t* path,
                                     DirectoryOwner owner);

  // On success *file is set and *created tells whether this open created
  // the file. Fails with kNotFound or kSharingViolation where they apply.
  PlatformStatus (*open_file)(const char16_t* path, FileAccess access,
                              FileShare share, FileDisposition disposition,
                              NativeHandle* file, bool* created);
  PlatformStatus (*get_file_size)(NativeHandle file, std::int64_t* size);
  // Moves the position to `offset` bytes from the start.
  PlatformStatus (*set_file_position)(NativeHandle file, std::int64_t offset);
  // One read or write call; *done receives the bytes moved.
  PlatformStatus (*read_file)(NativeHandle file, void* buffer,
                              std::uint32_t count, std::uint32_t* done);
  PlatformStatus (*write_file)(NativeHandle file, const void* buffer,
                               std::uint32_t count, std::uint32_t* done);
  // Flushes the file's data to stable storage (and, where the platform needs
  // it, the directory entry of a file or directory this process created).
  PlatformStatus (*flush_file)(NativeHandle file);
  PlatformStatus (*get_file_identity)(NativeHandle file,
                                      FileIdentity* identity);
  void (*close_file)(NativeHandle file);
  // Ends this use of `file` as close_file does, but where the platform can
  // (POSIX) leaves its descriptor open, unlocked, for the next open_file of
  // the same path, which reuses it only while the path still names that
  // file: a log opened by every call, opened more cheaply. Windows closes.
  void (*keep_file)(NativeHandle file);
  // Closes what keep_file left open for `path`, if anything.
  void (*forget_kept_file)(const char16_t* path);

  // A log's own bytes, so that a call never leaves part of a record, nor a
  // log without its header, behind.
  //
  // Gives the `count` bytes from `offset` (at or past the end of the file)
  // storage without changing the file's size, so that writing them cannot
  // run out of space. kFailed when the space is not there (a full disk) or
  // the call failed; kOk when reserved, and also where the file system
  // cannot reserve, which promises nothing.
  PlatformStatus (*reserve_file_space)(NativeHandle file, std::int64_t offset,
                                       std::uint32_t count);
  // Cuts the file back to its first `size` bytes (not more than its size)
  // and moves the position there. Not flushed: flush_file does that.
  PlatformStatus (*truncate_file)(NativeHandle file, std::int64_t size);
  // Creates a new, empty file, open for reading and writing, in the
  // existing directory of `path`, under a temporary name of its own that
  // no log's name takes (`path` + ".new." and a few more characters). Until
  // place_file names it, closing the handle removes it; a process that dies
  // first leaves it under that name on POSIX (removable by anyone), and
  // nothing on Windows (but in the instant inside place_file before the
  // rename).
  PlatformStatus (*create_temporary_file)(const char16_t* path,
                                          NativeHandle* file);
  // Gives the file of create_temporary_file the name `path` in its
  // directory, in one step and only when no file has that name, and
  // flushes the directory entry to stable storage; the handle stays open on
  // the file. Flush the data first: a crash then shows either no file under
  // `path` or the whole file. kAlreadyExists: another file has the name and
  // is left untouched, and `file` stays temporary. Never replaces a file.
  // A kFailed after the name was given (only the directory flush failed)
  // leaves the file named.
  PlatformStatus (*place_file)(NativeHandle file, const char16_t* path);

  // Creates or opens a named cross-process mutex, not owned.
  PlatformStatus (*create_mutex)(const char16_t* name, NativeHandle* mutex);
  // kOk, kAbandoned (owned now), kTimedOut or kFailed.
  PlatformStatus (*wait_mutex)(NativeHandle mutex, std::uint32_t timeout_ms);
  void (*release_mutex)(NativeHandle mutex);
  void (*close_mutex)(NativeHandle mutex);

  // Creates or opens a named shared region of `size` bytes. A new region
  // reads zero; it is discarded when its last user closes it or dies.
  PlatformStatus (*create_shared_region)(const char16_t* name,
                                         std::uint32_t size,
                                         NativeHandle* mapping);
  PlatformStatus (*map_shared_region)(NativeHandle mapping, std::uint32_t size,
                                      void** view);
  // kOk while the region's memory still holds all of its bytes; kFailed
  // once something outside the library shortened it (POSIX, where another
  // program may truncate the object; a Windows section never shrinks), after
  // which no view of it may be touched.
  PlatformStatus (*check_shared_region)(NativeHandle mapping);
  void (*unmap_shared_region)(void* view, std::uint32_t size);
  void (*close_shared_region)(NativeHandle mapping);

  // Resolves `path` against the current directory into `buffer` (lexically:
  // "." and ".." resolved, nothing on disk consulted). *length receives the
  // units written without the terminator. Fails when the result does not fit
  // in buffer_units units including the terminator.
  PlatformStatus (*get_full_path)(const char16_t* path, char16_t* buffer,
                                  std::uint32_t buffer_units,
                                  std::uint32_t* length);

  PlatformStatus (*sha256)(const void* data, std::size_t size,
                           std::uint8_t digest[kSha256Size]);

  // System time as 100-ns intervals since 1601-01-01 UTC.
  std::uint64_t (*system_time)();

  // OS error code of this thread's last failed call.
  std::uint32_t (*last_error)();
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

// Thin wrappers over the current table; see PlatformOps for contracts.
const PlatformOps& Current();

inline PlatformStatus MakeDirectory(
    const char16_t* path, DirectoryOwner owner = DirectoryOwner::kHost) {
  return Current().create_directory(path, owner);
}
inline PlatformStatus OpenFile(const char16_t* path, FileAccess access,
                               FileShare share, FileDisposition disposition,
                               NativeHandle* file, bool* created) {
  return Current().open_file(path, access, share, disposition, file, created);
}
inline PlatformStatus FileSize(NativeHandle file, std::int64_t* size) {
  return Current().get_file_size(file, size);
}
inline PlatformStatus Seek(NativeHandle file, std::int64_t offset) {
  return Current().set_file_position(file, offset);
}
inline PlatformStatus Read(NativeHandle file, void* buffer, std::uint32_t count,
                           std::uint32_t* done) {
  return Current().read_file(file, buffer, count, done);
}
inline PlatformStatus Write(NativeHandle file, const void* buffer,
                            std::uint32_t count, std::uint32_t* done) {
  return Current().write_file(file, buffer, count, done);
}
inline PlatformStatus Flush(NativeHandle file) {
  return Current().flush_file(file);
}
inline PlatformStatus Identity(NativeHandle file, FileIdentity* identity) {
  return Current().get_file_identity(file, identity);
}
inline void CloseFile(NativeHandle file) { Current().close_file(file); }
inline void KeepFile(NativeHandle file) { Current().keep_file(file); }
inline void ForgetKeptFile(const char16_t* path) {
  Current().forget_kept_file(path);
}
inline PlatformStatus ReserveSpace(NativeHandle file, std::int64_t offset,
                                   std::uint32_t count) {
  return Current().reserve_file_space(file, offset, count);
}
inline PlatformStatus Truncate(NativeHandle file, std::int64_t size) {
  return Current().truncate_file(file, size);
}
inline PlatformStatus CreateTemporaryFile(const char16_t* path,
                                          NativeHandle* file) {
  return Current().create_temporary_file(path, file);
}
inline PlatformStatus PlaceFile(NativeHandle file, const char16_t* path) {
  return Current().place_file(file, path);
}
inline PlatformStatus CreateNamedMutex(const char16_t* name,
                                       NativeHandle* mutex) {
  return Current().create_mutex(name, mutex);
}
inline PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t timeout_ms) {
  return Current().wait_mutex(mutex, timeout_ms);
}
inline void ReleaseNamedMutex(NativeHandle mutex) {
  Current().release_mutex(mutex);
}
inline void CloseNamedMutex(NativeHandle mutex) {
  Current().close_mutex(mutex);
}
inline PlatformStatus CreateSharedRegion(const char16_t* name,
                                         std::uint32_t size,
                                         NativeHandle* mapping) {
  return Current().create_shared_region(name, size, mapping);
}
inline PlatformStatus MapRegion(NativeHandle mapping, std::uint32_t size,
                                void** view) {
  return Current().map_shared_region(mapping, size, view);
}
inline PlatformStatus CheckRegion(NativeHandle mapping) {
  return Current().check_shared_region(mapping);
}
inline void UnmapRegion(void* view, std::uint32_t size) {
  Current().unmap_shared_region(view, size);
}
inline void CloseRegion(NativeHandle mapping) {
  Current().close_shared_region(mapping);
}
inline PlatformStatus FullPath(const char16_t* path, char16_t* buffer,
                               std::uint32_t buffer_units,
                               std::uint32_t* length) {
  return Current().get_full_path(path, buffer, buffer_units, length);
}
inline PlatformStatus Sha256(const void* data, std::size_t size,
                             std::uint8_t digest[kSha256Size]) {
  return Current().sha256(data, size, digest);
}
inline std::uint64_t SystemTime() { return Current().system_time(); }
inline std::uint32_t LastError() { return Current().last_error(); }

}  // namespace platform

// Move-only owner of an open file handle.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(NativeHandle file) : file_(file) {}
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  UniqueFile(UniqueFile&& other) noexcept : file_(other.Release()) {}
  UniqueFile& operator=(UniqueFile&& other) noexcept {
    if (this != &other) {
      Close();
      file_ = other.Release();
    }
    return *this;
  }
  ~UniqueFile() { Close(); }

  NativeHandle get() const { return file_; }
  bool is_open() const { return file_ != kNoHandle; }
  NativeHandle* out() {
    Close();
    return &file_;
  }
  NativeHandle Release() {
    NativeHandle file = file_;
    file_ = kNoHandle;
    return file;
  }
  void Close() {
    if (file_ != kNoHandle) platform::CloseFile(Release());
  }

 private:
  NativeHandle file_ = kNoHandle;
};

}  // namespace oravex

#endif  // ORAVEX_PLATFORM_PLATFORM_H_
