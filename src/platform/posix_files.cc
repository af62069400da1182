#include "platform/posix_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/posix_calls.h"
#include "platform/posix_errors.h"
#include "platform/posix_fork.h"
#include "platform/posix_ops.h"
#include "platform/posix_paths.h"

namespace oravex {
namespace posix {

namespace {

// Reads through the descriptor leave the access time alone, which would
// otherwise cost a journal entry for reads that change nothing.
// Only the file's owner may ask that; anyone else gets a plain open.
int OpenWithoutAtime(const char* path, int flags, mode_t mode) {
  int fd = RobustOpen(path, flags | O_NOATIME, mode);
  if (fd < 0 && errno == EPERM) fd = RobustOpen(path, flags, mode);
  return fd;
}

// Sets a file's status flags back to those of a blocking open, keeping
// O_NOATIME where OpenWithoutAtime got it (F_SETFL refuses it with EPERM
// exactly where open did).
bool ClearNonblocking(int fd) {
  if (::fcntl(fd, F_SETFL, O_NOATIME) == 0) return true;
  return errno == EPERM && ::fcntl(fd, F_SETFL, 0) == 0;
}

// How often the open-always path starts again after the file it missed was
// made by someone else; more means another process makes and removes it
// without end, and the open fails rather than spin.
constexpr int kOpenAttempts = 8;

// Opens `native` for a handle: the plain open first, since the file usually
// exists, and the exclusive create only for a missing file. The last
// component is never followed as a link (the library names every file it
// opens inside its own directories), and O_NONBLOCK keeps a FIFO from
// stopping open() until a writer comes; the caller refuses anything that is
// not a regular file, after which the flag is cleared.
PlatformStatus OpenOrCreate(const std::string& native, int access_flags,
                            FileDisposition disposition, int* fd_out,
                            bool* made) {
  const int flags = access_flags | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = OpenWithoutAtime(native.c_str(), flags, 0);
    if (fd < 0) {
      if (errno != ENOENT || disposition != FileDisposition::kOpenAlways) {
        return PathError(native, errno);
      }
      fd = OpenWithoutAtime(native.c_str(), flags | O_CREAT | O_EXCL, 0600);
      // EEXIST: made by someone else between the two opens; open theirs.
      if (fd < 0 && errno != EEXIST) return PathError(native, errno);
      *made = fd >= 0;
    }
    if (fd >= 0) {
      *fd_out = fd;
      return PlatformStatus::kOk;
    }
  }
  return PosixError(EAGAIN);
}

// The errors of link() on a file system that has no hard links.
bool LacksHardLinks(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

}  // namespace

FileStamp FileStamp::Of(const struct stat& info) {
  FileStamp stamp;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.mode = info.st_mode;
  stamp.owner = info.st_uid;
  stamp.group = info.st_gid;
  return stamp;
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
         a.owner == b.owner && a.group == b.group;
}

void RememberStamp(PosixFile* handle, const struct stat& info) {
  handle->stamp = FileStamp::Of(info);
  handle->change_time =
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 +
      info.st_ctim.tv_nsec;
  handle->stamp_known = true;
}

PlatformStatus OpenFile(const char16_t* path, FilePurpose purpose,
                        FileDisposition disposition, NativeHandle* file,
                        bool* created) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  const int access_flags =
      AccessOf(purpose) == FileAccess::kReadWrite ? O_RDWR : O_RDONLY;
  // Every descriptor of a file carries a flock, so it is listed for a
  // forked child to drop (posix_fork.h) by the same hold that opens it.
  ForkExclusion no_fork;

  int fd = -1;
  bool made = false;
  const PlatformStatus opened =
      OpenOrCreate(native, access_flags, disposition, &fd, &made);
  if (opened != PlatformStatus::kOk) return opened;
  if (!no_fork.ListDescriptor(fd)) {
    PlatformStatus status = Fail();
    no_fork.CloseDescriptor(fd);
    return status;
  }

  const int lock =
      ShareOf(purpose) == FileShare::kReadWrite ? LOCK_SH : LOCK_EX;
  if (RobustFlock(fd, lock | LOCK_NB) != 0) {
    PlatformStatus status = PosixError(errno);
    no_fork.CloseDescriptor(fd);
    return status;
  }
  // Checked under the lock, so that the size is the one a later query
  // would see too.
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    PlatformStatus status = Fail();
    no_fork.CloseDescriptor(fd);
    return status;
  }
  if (!S_ISREG(info.st_mode)) {
    no_fork.CloseDescriptor(fd);
    return PosixError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  if (!ClearNonblocking(fd)) {
    PlatformStatus status = Fail();
    no_fork.CloseDescriptor(fd);
    return status;
  }

  PosixFile* handle = new (std::nothrow) PosixFile;
  if (handle == nullptr) {
    no_fork.CloseDescriptor(fd);
    return PosixError(ENOMEM);
  }
  handle->fd = fd;
  RememberStamp(handle, info);
  handle->size_known = true;
  handle->size = info.st_size;
  if (made) {
    handle->parent_sync_pending = true;
    handle->parent = ParentOf(native);
  }
  handle->is_log = purpose == FilePurpose::kLog;
  *file = reinterpret_cast<NativeHandle>(handle);
  *created = made;
  return PlatformStatus::kOk;
}

bool KnowStamp(PosixFile* handle) {
  if (handle->stamp_known) return true;
  struct stat info;
  if (::fstat(handle->fd, &info) != 0) return false;
  RememberStamp(handle, info);
  return true;
}

PlatformStatus GetFileSize(NativeHandle file, std::int64_t* size) {
  PosixFile* handle = FileOf(file);
  if (handle->size_known) {
    *size = handle->size;
    return PlatformStatus::kOk;
  }
  struct stat info;
  if (::fstat(handle->fd, &info) != 0) return Fail();
  *size = info.st_size;
  // Kept, so that an identity asked for later needs no fstat of its own.
  RememberStamp(handle, info);
  return PlatformStatus::kOk;
}

PlatformStatus SetFilePosition(NativeHandle file, std::int64_t offset) {
  if (offset < 0) return PosixError(EINVAL);
  FileOf(file)->position = offset;
  return PlatformStatus::kOk;
}

PlatformStatus ReadFile(NativeHandle file, void* buffer, std::uint32_t count,
                        std::uint32_t* done) {
  PosixFile* handle = FileOf(file);
  ssize_t moved;
  do {
    moved = ::pread(handle->fd, buffer, count,
                    static_cast<off_t>(handle->position));
  } while (moved < 0 && errno == EINTR);
  if (moved < 0) return Fail();
  handle->position += moved;
  *done = static_cast<std::uint32_t>(moved);
  return PlatformStatus::kOk;
}

PlatformStatus WriteFile(NativeHandle file, const void* buffer,
                         std::uint32_t count, std::uint32_t* done) {
  PosixFile* handle = FileOf(file);
  ssize_t moved;
  do {
    moved = ::pwrite(handle->fd, buffer, count,
                     static_cast<off_t>(handle->position));
  } while (moved < 0 && errno == EINTR);
  handle->size_known = false;
  if (moved < 0) return Fail();
  handle->position += moved;
  *done = static_cast<std::uint32_t>(moved);
  return PlatformStatus::kOk;
}

PlatformStatus FlushFile(NativeHandle file) {
  PosixFile* handle = FileOf(file);
  if (::fdatasync(handle->fd) != 0) return Fail();
  if (handle->parent_sync_pending) {
    if (!SyncDirectory(handle->parent)) return Fail();
    handle->parent_sync_pending = false;
    handle->parent.clear();
  }
  return PlatformStatus::kOk;
}

PlatformStatus GetFileIdentity(NativeHandle file, FileIdentity* identity) {
  PosixFile* handle = FileOf(file);
  if (!KnowStamp(handle)) return Fail();
  identity->volume = static_cast<std::uint64_t>(handle->stamp.device);
  identity->file = static_cast<std::uint64_t>(handle->stamp.inode);
  identity->last_change = handle->change_time;
  return PlatformStatus::kOk;
}

void CloseFile(NativeHandle file) {
  PosixFile* handle = FileOf(file);
  if (handle == nullptr) return;
  if (!handle->temporary_path.empty()) {
    (void)::unlink(handle->temporary_path.c_str());
  }
  // Releases the flock of this open only.
  ForkExclusion().CloseDescriptor(handle->fd);
  delete handle;
}

void SuspendFile(NativeHandle* file) {
  PosixFile* handle = FileOf(*file);
  if (handle == nullptr) return;
  // Without its flock the descriptor refuses nobody, as a closed one.
  if (handle->is_log && KnowStamp(handle) &&
      RobustFlock(handle->fd, LOCK_UN) == 0) {
    return;
  }
  CloseFile(*file);
  *file = kNoHandle;
}

PlatformStatus ResumeFile(NativeHandle* file, const char16_t* path) {
  PosixFile* handle = FileOf(*file);
  std::string native;
  if (handle == nullptr || !PathToUtf8(path, &native)) {
    CloseFile(*file);
    *file = kNoHandle;
    return PosixError(ENOENT);
  }
  // The path is checked under the flock, so that the stat also gives the
  // size a fresh open's fstat would. lstat: a link put in the file's place
  // is not the file, as for an open. A lock refused by another open on the
  // file still there is the refusal a fresh open would meet; any other
  // failure to lock (a forked child's inert descriptor) lets a fresh open
  // decide.
  const bool locked = RobustFlock(handle->fd, LOCK_EX | LOCK_NB) == 0;
  const int lock_errno = errno;
  struct stat info;
  if ((!locked && lock_errno != EWOULDBLOCK) ||
      ::lstat(native.c_str(), &info) != 0 ||
      !(FileStamp::Of(info) == handle->stamp)) {
    if (locked) (void)RobustFlock(handle->fd, LOCK_UN);
    CloseFile(*file);
    *file = kNoHandle;
    return PosixError(ENOENT);
  }
  if (!locked) return PosixError(lock_errno);
  RememberStamp(handle, info);
  handle->size_known = true;
  handle->size = info.st_size;
  handle->position = 0;
  return PlatformStatus::kOk;
}

PlatformStatus ReserveFileSpace(NativeHandle file, std::int64_t offset,
                                std::uint32_t count) {
  if (offset < 0) return PosixError(EINVAL);
  int result;
  do {
    result = ::fallocate(FileOf(file)->fd, FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(offset), static_cast<off_t>(count));
  } while (result != 0 && errno == EINTR);
  if (result == 0 || errno == EOPNOTSUPP || errno == ENOSYS) {
    return PlatformStatus::kOk;
  }
  return Fail();
}

PlatformStatus TruncateFile(NativeHandle file, std::int64_t size) {
  PosixFile* handle = FileOf(file);
  if (size < 0) return PosixError(EINVAL);
  handle->size_known = false;
  if (RobustFtruncate(handle->fd, static_cast<off_t>(size)) != 0) {
    return Fail();
  }
  handle->position = size;
  return PlatformStatus::kOk;
}

PlatformStatus CreateTemporaryFile(const char16_t* path, NativeHandle* file) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  std::string name = native + ".new.XXXXXX";
  int fd;
  do {
    fd = ::mkostemp(name.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError(native, errno);
  PosixFile* handle = new (std::nothrow) PosixFile;
  if (handle == nullptr) {
    (void)::unlink(name.c_str());
    RobustClose(fd);
    return PosixError(ENOMEM);
  }
  handle->fd = fd;
  handle->temporary_path = std::move(name);
  *file = reinterpret_cast<NativeHandle>(handle);
  return PlatformStatus::kOk;
}

PlatformStatus PlaceFile(NativeHandle file, const char16_t* path) {
  PosixFile* handle = FileOf(file);
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  if (handle->temporary_path.empty()) return PosixError(EINVAL);
  const char* temporary = handle->temporary_path.c_str();
  if (::link(temporary, native.c_str()) == 0) {
    // The file keeps its new name whether or not the old one goes.
    (void)::unlink(temporary);
  } else if (!LacksHardLinks(errno) ||
             ::renameat2(AT_FDCWD, temporary, AT_FDCWD, native.c_str(),
                         RENAME_NOREPLACE) != 0) {
    return PathError(native, errno);
  }
  handle->temporary_path.clear();
  if (!SyncDirectory(ParentOf(native))) return Fail();
  return PlatformStatus::kOk;
}

}  // namespace posix
}  // namespace oravex
