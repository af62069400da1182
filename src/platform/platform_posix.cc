// The POSIX table of the platform layer (Linux, glibc).
//
// Semantics map: how each Windows behaviour the library relies on is matched.
//
// Texts. Paths and names arrive as UTF-16 and are converted strictly to
//   UTF-8; a text that does not convert fails the call with kFailed.
//
// Files.
//   CreateFileW share modes are emulated with flock() on the open file
//   description. flock, unlike classic fcntl locks, belongs to the one open
//   and is not lost when another descriptor of the same file closes in this
//   process, so a probe never releases a marker held by its own process, and
//   two opens in one process exclude each other just as two processes do.
//     share kNone, kRead    -> LOCK_EX|LOCK_NB (lease, ready marker, logs)
//     share kReadWrite      -> LOCK_SH|LOCK_NB (the peer-ready probe)
//   A conflict is ERROR_SHARING_VIOLATION (kSharingViolation). Stricter than
//   Windows in one respect: a log held with "readers only" also refuses a
//   probe-style reader, which the library never makes.
//   OPEN_ALWAYS is a plain open first, then O_CREAT|O_EXCL if the file is
//   missing, starting again (a bounded number of times) if another opener
//   creates it in between, so that `created` tells exactly this open's
//   outcome (ERROR_ALREADY_EXISTS after a successful OPEN_ALWAYS).
//   Only a regular file opens: a directory cannot be opened as a file, as
//   without FILE_FLAG_BACKUP_SEMANTICS, and a FIFO, socket or device fails
//   too. Every file the library opens is one it names in its own
//   directories, so a symbolic link in its place is refused (O_NOFOLLOW),
//   and a FIFO cannot hold up the open (O_NONBLOCK until it is known to be
//   a regular file).
//   A directory of the library's (DirectoryOwner::kLibrary) that is there
//   already is refused when another user could change it (a link, another
//   owner, write for group or others; OthersCanChange). Windows needs no such check: a
//   directory made with default security is not open to other users.
//   FlushFileBuffers is fdatasync(). A file's directory entry is only durable
//   once its parent directory is synced, so the first successful flush of a
//   handle that created its file also fsyncs the parent, and
//   CreateDirectoryW fsyncs the parent of the new directory.
//   keep_file leaves a log's descriptor (read-write, readers only) open
//   without its flock, and the next open of the same path takes it back
//   while the path still names that file (posix_kept.h); every outcome
//   stays a fresh open's. The file position lives in the handle, and reads
//   and writes are pread and pwrite at it.
//   Files are opened O_NOATIME where this process owns them (Windows keeps
//   no last-access time by default either). Every descriptor is O_CLOEXEC,
//   and a child forked without exec keeps none that holds a lock (Windows
//   handles are not inherited unless asked for): the files' descriptors,
//   the named objects' and the region's mapping are dropped in the child
//   (posix_fork.h), where the handles made before the fork then fail.
//   open, read, write and ftruncate are retried on EINTR; close never is,
//   since Linux frees the descriptor even when close reports EINTR and a
//   retry could close another thread's file.
//   reserve_file_space is fallocate(FALLOC_FL_KEEP_SIZE); a file system
//   without it reserves nothing. truncate_file is ftruncate.
//   A temporary file is a mkostemp name beside its log ("<path>.new.XXXXXX"),
//   removed when closed unplaced; place_file is link(), which never
//   replaces, then unlink of the temporary name, and an fsync of the
//   directory. A file system without hard links (vfat) places by
//   renameat2(RENAME_NOREPLACE) instead.
//
// Named objects (CreateMutexW, CreateFileMappingW). Each is a POSIX
//   shared-memory object named by the kernel-object name without "Global\"
//   or "Local\": "Global\VYN703_LOCK_alpha" is "/VYN703_LOCK_alpha". A
//   Windows object lives while some process has a handle on it, so users
//   count themselves with flock on the object. Another program (a tool that
//   lists or removes leftover objects) tells the same way whether an object
//   is in use:
//   - every user holds LOCK_SH on its own open of the object for as long as
//     it has a handle open;
//   - an opener that gets LOCK_EX|LOCK_NB is alone: whatever the object holds
//     is left over from users that are gone (also killed ones), so it makes
//     the object afresh, as Windows would make a new one, before it takes
//     LOCK_SH; so a tool that gets LOCK_EX|LOCK_NB on its own open of the
//     name, and finds that open's object still under the name (link count
//     1), may shm_unlink it while it holds that lock, and one that does not
//     get the lock must leave the object alone;
//   - the last user to let go takes LOCK_EX|LOCK_NB and, if it gets it,
//     shm_unlinks the name, so nothing outlives its users but what killed
//     processes leave; an opener therefore checks, holding LOCK_SH, that its
//     object still has the name (link count 1), and opens it again
//     otherwise;
//   - a size other than the object's after taking LOCK_SH means an opener
//     died mid-way.
//   Only the process that opened a handle takes part: a forked child's copy
//   of the descriptor shares the opener's lock and is only closed.
//   A failed flock conversion drops the lock held before (Linux removes the
//   old lock first); every place that converts is fine with that.
//   Default security admits only the creator, so an object is refused unless
//   it is a plain object of this effective user with no group or other
//   access bits and one name, and a link in its place is not followed
//   (O_NOFOLLOW); root refuses other users' objects too.
//   A new object's storage is reserved with posix_fallocate, as a paging-file
//   section commits its pages when it is made: on a full /dev/shm the make
//   fails (and removes the name again) instead of the first write to a page
//   raising SIGBUS. Every use of an object (each wait on a mutex, each check
//   of a region) first checks with fstat that it still holds its bytes,
//   since another program may truncate it under its users.
//
// Named mutex (WaitForSingleObject, ReleaseMutex). A robust, process-shared,
//   recursive pthread mutex in its object. Recursive because a Windows mutex
//   belongs to its owning thread, which may wait on it again. WAIT_ABANDONED
//   is EOWNERDEAD, made consistent at once so the new owner can release it
//   normally. As on Windows, a holder that dies while another process has the
//   mutex open leaves it abandoned; one that dies while nobody else has it
//   open leaves nothing behind, since the next opener is alone and makes the
//   mutex afresh. Mappings of mutex objects are kept between handles
//   (posix_kept.h); the last user forgets its object's mapping.
//
// Shared region (paging-file mapping, MapViewOfFile). Its object holds
//   exactly the region's bytes from offset 0; making it afresh truncates it
//   to 0 and reserves its size again, which reads zero.
//
// GetFullPathNameW. Lexical, as on Windows: a relative path is joined to the
//   current directory, "." and ".." and repeated separators are resolved,
//   ".." at the root stays there, and nothing on disk is consulted (no
//   symbolic links followed, no existence check).
//
// GetSystemTimeAsFileTime. CLOCK_REALTIME in 100-ns units, moved from the
//   1970 epoch to the 1601 epoch of FILETIME.
//
// BCryptHash SHA-256. OpenSSL libcrypto EVP.
//
// GetLastError. errno, saved per thread right after the failing call.

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <string>

#include "common/text16.h"
#include "platform/platform.h"
#include "platform/posix_fork.h"
#include "platform/posix_kept.h"

namespace oravex {

const char16_t kPathSeparator = u'/';

std::u16string ExtendedLengthPath(std::u16string_view full_path) {
  return std::u16string(full_path);
}

namespace {

thread_local std::uint32_t t_last_error = 0;

void StoreErrno() { t_last_error = static_cast<std::uint32_t>(errno); }

PlatformStatus Fail() {
  StoreErrno();
  return PlatformStatus::kFailed;
}

// The library's one translation of errno into an outcome.
PlatformStatus PosixError(int error) {
  t_last_error = static_cast<std::uint32_t>(error);
  switch (error) {
    case ENOENT:
      return PlatformStatus::kNotFound;
    case EEXIST:
      return PlatformStatus::kAlreadyExists;
    case EWOULDBLOCK:
      return PlatformStatus::kSharingViolation;
    default:
      return PlatformStatus::kFailed;
  }
}

bool PathToUtf8(const char16_t* path, std::string* out) {
  if (path == nullptr || path[0] == 0 || !ToUtf8(path, out)) {
    t_last_error = EINVAL;
    return false;
  }
  return true;
}

int RobustOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int RobustFlock(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

int RobustFtruncate(int fd, off_t size) {
  int result;
  do {
    result = ::ftruncate(fd, size);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Reads through the descriptor leave the access time alone: every call reads
// a log's header, and each access-time update would cost a journal entry.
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

// Never retried: the descriptor is gone whatever close reports.
void RobustClose(int fd) { (void)::close(fd); }

// The directory that holds `path`'s last component.
std::string ParentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The outcome of a call on `path` that failed with `error`. ENOENT names a
// missing file and a missing directory on its path alike; only the first is
// kNotFound, as on Windows.
PlatformStatus PathError(const std::string& path, int error) {
  if (error != ENOENT) return PosixError(error);
  struct stat parent;
  if (::stat(ParentOf(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) {
    return PosixError(ENOENT);
  }
  t_last_error = ENOENT;
  return PlatformStatus::kFailed;
}

bool SyncDirectory(const std::string& directory) {
  int fd = RobustOpen(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  if (!synced) StoreErrno();
  RobustClose(fd);
  return synced;
}

// ---- Directories and files ----

// Whether another user could change what the library finds at `native`,
// where it wants a directory of its own: a link (to anything), or a
// directory owned by another user or writable by group or others. Write
// permission is what matters: with it another user could add a link or a
// FIFO where a file is still missing, or remove and replace a file, and a
// sticky bit stops only the removing. Read and search permission only show
// names and reach files whose own mode (0600) keeps others out. An ACL that
// grants anyone else write shows in the group bits (its mask), so it is
// refused too. Anything else that is not a directory is left to the opens
// in it, which fail on their own, as on Windows. Sets errno when true.
bool OthersCanChange(const std::string& native) {
  struct stat info;
  if (::lstat(native.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return true;
  }
  if (S_ISDIR(info.st_mode) &&
      (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    errno = EPERM;
    return true;
  }
  return false;
}

PlatformStatus CreateDirectory(const char16_t* path, DirectoryOwner owner) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  if (::mkdir(native.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST && owner == DirectoryOwner::kLibrary &&
        OthersCanChange(native)) {
      return Fail();
    }
    return PathError(native, error);
  }
  if (!SyncDirectory(ParentOf(native))) return Fail();
  return PlatformStatus::kOk;
}

struct PosixFile {
  int fd = -1;
  // The file position of SetFilePointerEx; reads and writes go through
  // pread and pwrite, so that moving it costs no call.
  std::int64_t position = 0;
  // Set while the directory entry of a file this open created is not yet
  // known to be on stable storage.
  bool parent_sync_pending = false;
  std::string parent;
  // A log's path (read-write, readers only: the opens keep_file keeps), and
  // the file's stamp once known.
  std::string keep_path;
  bool stamp_known = false;
  FileStamp stamp;
  // The size seen by the open, until this handle writes.
  bool size_known = false;
  std::int64_t size = 0;
  // The name of a temporary file not yet placed, removed when it closes.
  std::string temporary_path;
};

// The opens that keep_file keeps and open_file reuses: read-write, readers
// only, as the logs are opened.
bool IsKeptKind(FileAccess access, FileShare share) {
  return access == FileAccess::kReadWrite && share == FileShare::kRead;
}

// A process has one side, and so one channel log, open at a time; the
// bound is only a guard.
KeptFiles& TheKeptFiles() {
  static KeptFiles* const kept = new KeptFiles(16);
  return *kept;
}

// Keeps `fd` for `native` and closes what the kept set gives back.
void KeepDescriptor(ForkExclusion& no_fork, const std::string& native, int fd,
                    const FileStamp& stamp) {
  const int surplus = TheKeptFiles().Keep(native, fd, stamp);
  if (surplus >= 0) no_fork.CloseDescriptor(surplus);
}

// Opens again the descriptor kept for `native`, or returns false when none
// names the file there now. The path is checked under the flock, so that
// the stat also gives the size a fresh open's fstat would. A lock refused
// by another open on the file still there is the refusal a fresh open
// would meet; the descriptor is kept again. Any other failure to lock (a
// forked child's inert descriptor) lets a fresh open decide.
bool ReopenKept(ForkExclusion& no_fork, const std::string& native,
                NativeHandle* file, PlatformStatus* status) {
  FileStamp stamp;
  const int fd = TheKeptFiles().Take(native, &stamp);
  if (fd < 0) return false;
  const bool locked = RobustFlock(fd, LOCK_EX | LOCK_NB) == 0;
  const int lock_errno = errno;
  // lstat: a link put in the file's place is not the file, as for an open.
  struct stat info;
  if ((!locked && lock_errno != EWOULDBLOCK) ||
      ::lstat(native.c_str(), &info) != 0 || !(FileStamp::Of(info) == stamp)) {
    no_fork.CloseDescriptor(fd);
    return false;
  }
  if (!locked) {
    *status = PosixError(lock_errno);
    KeepDescriptor(no_fork, native, fd, stamp);
    return true;
  }
  PosixFile* handle = new (std::nothrow) PosixFile;
  if (handle == nullptr) {
    no_fork.CloseDescriptor(fd);
    *status = PosixError(ENOMEM);
    return true;
  }
  handle->fd = fd;
  handle->keep_path = native;
  handle->stamp_known = true;
  handle->stamp = stamp;
  handle->size_known = true;
  handle->size = info.st_size;
  *file = reinterpret_cast<NativeHandle>(handle);
  *status = PlatformStatus::kOk;
  return true;
}

PosixFile* FileOf(NativeHandle file) { return reinterpret_cast<PosixFile*>(file); }

void RememberStamp(PosixFile* handle, const struct stat& info) {
  handle->stamp = FileStamp::Of(info);
  handle->stamp_known = true;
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

PlatformStatus OpenFile(const char16_t* path, FileAccess access,
                        FileShare share, FileDisposition disposition,
                        NativeHandle* file, bool* created) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  const int access_flags = access == FileAccess::kReadWrite ? O_RDWR : O_RDONLY;
  const bool keep = IsKeptKind(access, share);
  // Every descriptor of a file carries a flock, so it is listed for a
  // forked child to drop (posix_fork.h) by the same hold that opens it.
  ForkExclusion no_fork;
  if (keep) {
    PlatformStatus status;
    if (ReopenKept(no_fork, native, file, &status)) {
      if (status == PlatformStatus::kOk) *created = false;
      return status;
    }
  }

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

  const int lock = share == FileShare::kReadWrite ? LOCK_SH : LOCK_EX;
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
  if (keep) handle->keep_path = std::move(native);
  *file = reinterpret_cast<NativeHandle>(handle);
  *created = made;
  return PlatformStatus::kOk;
}

// The stamp of the handle's file, from one fstat the first time it is
// needed; false when that fails.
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
  // The identity asked for next (the registry does) needs no call of its own.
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

void KeepFile(NativeHandle file) {
  PosixFile* handle = FileOf(file);
  if (handle == nullptr) return;
  if (!handle->keep_path.empty()) {
    if (KnowStamp(handle) && RobustFlock(handle->fd, LOCK_UN) == 0) {
      ForkExclusion no_fork;
      KeepDescriptor(no_fork, handle->keep_path, handle->fd, handle->stamp);
      delete handle;
      return;
    }
  }
  CloseFile(file);
}

void ForgetKeptFile(const char16_t* path) {
  std::string native;
  if (!PathToUtf8(path, &native)) return;
  FileStamp stamp;
  ForkExclusion no_fork;
  const int fd = TheKeptFiles().Take(native, &stamp);
  if (fd >= 0) no_fork.CloseDescriptor(fd);
}

// ---- Reserved space, undo and placed files ----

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

// The errors of link() on a file system that has no hard links.
bool LacksHardLinks(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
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

// ---- Names of kernel objects ----

// "Global\NAME" and "Local\NAME" become the shared-memory name "/NAME".
bool ObjectName(const char16_t* name, std::string* out) {
  std::string native;
  if (!PathToUtf8(name, &native)) return false;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    std::size_t length = std::strlen(prefix);
    if (native.compare(0, length, prefix) == 0) {
      native.erase(0, length);
      break;
    }
  }
  if (native.empty() || native.find('/') != std::string::npos ||
      native.size() > 200) {
    t_last_error = EINVAL;
    return false;
  }
  *out = "/" + native;
  return true;
}

// ---- Users of a named object ----

// What this process makes and nothing else: a plain object of this user's,
// that group and others may not open, under one name. Another user's object
// would let that user read and write the channel, or plant a mutex that
// crashes its users; root refuses them too.
bool IsOwnPrivateObject(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 && info.st_nlink <= 1;
}

// Opens the object under `name`, creating it if missing; a link in place of
// the name is never followed. -1 with errno set, also for an object that is
// not this process's own kind.
int OpenOwnObject(const std::string& name, struct stat* info) {
  const int fd = ::shm_open(name.c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const int error = ::fstat(fd, info) != 0        ? errno
                    : !IsOwnPrivateObject(*info) ? EACCES
                                                 : 0;
  if (error != 0) {
    RobustClose(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether the object still has its name; *info is its stat. The last user
// removes the name holding LOCK_EX, so an opener that finds it gone after
// taking a lock met a leaver in between and opens the name again.
bool StillNamed(int fd, struct stat* info) {
  return ::fstat(fd, info) == 0 && info->st_nlink == 1;
}

// Gives the object its storage now. ftruncate reserves nothing, so on a full
// /dev/shm the first write to a page would raise SIGBUS; tmpfs reserves on
// fallocate and reports ENOSPC here instead.
bool ReserveObject(int fd, off_t size) {
  int error;
  do {
    error = ::posix_fallocate(fd, 0, size);
  } while (error == EINTR);
  if (error != 0) errno = error;
  return error == 0;
}

// Whether the object still holds `size` bytes. Another program can shorten
// it under its users, whose next touch of a page past the new end would
// raise SIGBUS; one fstat before each use turns that into a failure.
bool ObjectHolds(int fd, off_t size) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  if (info.st_size >= size) return true;
  errno = EIO;
  return false;
}

// What an opener that is alone writes into a new object, holding LOCK_EX;
// false with errno set.
using MakeContents = bool (*)(const std::string& name, int fd,
                              const struct stat& info);

// An opener that is alone makes the object afresh, as Windows makes a new
// one when no process has the name open: `size` zero bytes, reserved, then
// `make`'s contents.
bool MakeAfresh(const std::string& name, int fd, off_t size, MakeContents make,
                const struct stat& info) {
  if (info.st_size != 0 && RobustFtruncate(fd, 0) != 0) return false;
  if (!ReserveObject(fd, size)) return false;
  return make == nullptr || make(name, fd, info);
}

enum class Join { kJoined, kRetry, kFailed };

// One attempt at joining the users of the object under `name`.
Join TryJoin(const std::string& name, off_t size, MakeContents make, int* out,
             struct stat* info) {
  const int fd = OpenOwnObject(name, info);
  if (fd < 0) return Join::kFailed;
  if (RobustFlock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (!StillNamed(fd, info)) {
      RobustClose(fd);
      return Join::kRetry;
    }
    if (!MakeAfresh(name, fd, size, make, *info)) {
      // Alone under a name that is still this object's: nothing is left
      // behind, as after a last user.
      const int error = errno;
      ::shm_unlink(name.c_str());
      RobustClose(fd);
      errno = error;
      return Join::kFailed;
    }
  } else if (errno != EWOULDBLOCK) {
    const int error = errno;
    RobustClose(fd);
    errno = error;
    return Join::kFailed;
  }
  // Blocks only while an opener makes the object or a last user removes it.
  // The conversion from LOCK_EX is not atomic; another opener that gets
  // LOCK_EX in between makes it again, which harms nobody, since nobody has
  // used it yet.
  if (RobustFlock(fd, LOCK_SH) != 0) {
    const int error = errno;
    RobustClose(fd);
    errno = error;
    return Join::kFailed;
  }
  // Holding LOCK_SH no leaver can remove the name any more; check that it
  // is still this object's, and that the object is whole (an opener that
  // died while making it leaves another size).
  if (!StillNamed(fd, info) || info->st_size != size) {
    RobustClose(fd);
    return Join::kRetry;
  }
  *out = fd;
  return Join::kJoined;
}

// Joins the users of the object under `name`; the descriptor, holding
// LOCK_SH, or -1 with errno set. Retries follow only a user that left or an
// opener that died in between; a name in use with another size never
// settles.
int JoinObjectUsers(const std::string& name, off_t size, MakeContents make,
                    struct stat* info) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    switch (TryJoin(name, size, make, &fd, info)) {
      case Join::kJoined:
        return fd;
      case Join::kFailed:
        return -1;
      case Join::kRetry:
        break;
    }
  }
  errno = EINVAL;
  return -1;
}

// Ends this process's use of the object; true when it was the last user and
// removed the name, so that the next opener makes the object afresh. Only
// the process that opened the descriptor does so: a forked child's copy
// shares the opener's lock, and a flock through it would convert that lock.
// *info is the object's stat when it returns true.
bool LeaveObject(const std::string& name, int fd, pid_t opener,
                 struct stat* info) {
  const bool last = ::getpid() == opener &&
                    RobustFlock(fd, LOCK_EX | LOCK_NB) == 0 &&
                    StillNamed(fd, info);
  if (last) ::shm_unlink(name.c_str());
  ForkExclusion().CloseDescriptor(fd);
  return last;
}

// ---- Named mutex ----

struct SharedMutexObject {
  pthread_mutex_t mutex;
};

constexpr off_t kMutexObjectSize = sizeof(SharedMutexObject);

struct PosixMutex {
  SharedMutexObject* object = nullptr;
  int fd = -1;  // holds LOCK_SH for as long as the handle is open
  std::string name;
  pid_t opener = 0;
  // Acquisitions through this handle not yet released.
  std::uint32_t owned = 0;
  // A forked child has no part in its parent's mutex handles.
  std::uint32_t generation = ForkGeneration();
};

PosixMutex* MutexOf(NativeHandle mutex) {
  return reinterpret_cast<PosixMutex*>(mutex);
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  if (::pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok =
      ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
      ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
      ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
      ::pthread_mutex_init(mutex, &attributes) == 0;
  ::pthread_mutexattr_destroy(&attributes);
  return ok;
}

// The mapping of each mutex object in use, and of a few idle ones.
KeptViews& TheKeptViews() {
  static KeptViews* const kept = new KeptViews(sizeof(SharedMutexObject), 16);
  return *kept;
}

// A new mutex, not owned: what CreateMutexW makes when no process has one
// open under the name, also after its last holder died holding it.
bool MakeMutex(const std::string& name, int fd, const struct stat& info) {
  void* view = TheKeptViews().Acquire(name, fd, info);
  if (view == nullptr) return false;
  const bool made =
      InitialiseMutex(&static_cast<SharedMutexObject*>(view)->mutex);
  TheKeptViews().Release(view);
  if (!made) errno = EINVAL;
  return made;
}

PlatformStatus AttachMutex(PosixMutex* handle) {
  struct stat info;
  const int fd =
      JoinObjectUsers(handle->name, kMutexObjectSize, MakeMutex, &info);
  if (fd < 0) return Fail();
  void* view = TheKeptViews().Acquire(handle->name, fd, info);
  if (view == nullptr) {
    StoreErrno();
    if (LeaveObject(handle->name, fd, ::getpid(), &info)) {
      TheKeptViews().Forget(info);
    }
    return PlatformStatus::kFailed;
  }
  handle->fd = fd;
  handle->opener = ::getpid();
  handle->object = static_cast<SharedMutexObject*>(view);
  return PlatformStatus::kOk;
}

void CloseMutex(NativeHandle mutex);

PlatformStatus CreateMutex(const char16_t* name, NativeHandle* mutex) {
  PosixMutex* handle = new (std::nothrow) PosixMutex;
  if (handle == nullptr) return PosixError(ENOMEM);
  PlatformStatus status = PlatformStatus::kFailed;
  if (ObjectName(name, &handle->name)) status = AttachMutex(handle);
  if (status != PlatformStatus::kOk) {
    delete handle;
    return status;
  }
  // Its flock counts this process among the object's users, which a forked
  // child is not.
  if (!ForkExclusion().ListDescriptor(handle->fd)) {
    StoreErrno();
    CloseMutex(reinterpret_cast<NativeHandle>(handle));
    return PlatformStatus::kFailed;
  }
  *mutex = reinterpret_cast<NativeHandle>(handle);
  return PlatformStatus::kOk;
}

PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t timeout_ms) {
  if (MutexOf(mutex)->generation != ForkGeneration()) return PosixError(EBADF);
  // A failed wait, not SIGBUS, for a mutex whose object was shortened.
  if (!ObjectHolds(MutexOf(mutex)->fd, kMutexObjectSize)) return Fail();
  // The deadline is on CLOCK_MONOTONIC, which setting the wall clock does
  // not move; a CLOCK_REALTIME deadline (pthread_mutex_timedlock) would wait
  // far too long or not at all when the system time jumps.
  struct timespec deadline;
  if (::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return Fail();
  deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_t* native = &MutexOf(mutex)->object->mutex;
  int result = ::pthread_mutex_clocklock(native, CLOCK_MONOTONIC, &deadline);
  switch (result) {
    case 0:
      ++MutexOf(mutex)->owned;
      return PlatformStatus::kOk;
    case EOWNERDEAD:
      // Owned now. Without consistent, the next unlock would leave the
      // mutex unusable (ENOTRECOVERABLE) for every process.
      if (::pthread_mutex_consistent(native) != 0) {
        t_last_error = static_cast<std::uint32_t>(errno);
        ::pthread_mutex_unlock(native);
        return PlatformStatus::kFailed;
      }
      ++MutexOf(mutex)->owned;
      t_last_error = EOWNERDEAD;
      return PlatformStatus::kAbandoned;
    case ETIMEDOUT:
      t_last_error = ETIMEDOUT;
      return PlatformStatus::kTimedOut;
    default:
      t_last_error = static_cast<std::uint32_t>(result);
      return PlatformStatus::kFailed;
  }
}

void ReleaseMutex(NativeHandle mutex) {
  PosixMutex* handle = MutexOf(mutex);
  int result = ::pthread_mutex_unlock(&handle->object->mutex);
  if (result != 0) {
    t_last_error = static_cast<std::uint32_t>(result);
  } else if (handle->owned > 0) {
    --handle->owned;
  }
}

void CloseMutex(NativeHandle mutex) {
  PosixMutex* handle = MutexOf(mutex);
  if (handle == nullptr) return;
  // The kernel marks a robust mutex abandoned through the owner's mapping
  // when the owning thread ends; closing a still-owned handle (Windows leaves
  // the mutex owned then) must keep that mapping and this user's place, or
  // the mutex would stay locked by a dead thread for good.
  if (handle->owned == 0) {
    TheKeptViews().Release(handle->object);
    struct stat info;
    if (LeaveObject(handle->name, handle->fd, handle->opener, &info)) {
      TheKeptViews().Forget(info);
    }
  }
  delete handle;
}

// ---- Shared region ----

struct PosixRegion {
  int fd = -1;  // holds LOCK_SH for as long as the handle is open
  std::string name;
  std::uint32_t size = 0;
  pid_t opener = 0;
  // A forked child has no part in its parent's regions.
  std::uint32_t generation = ForkGeneration();
};

PosixRegion* RegionOf(NativeHandle mapping) {
  return reinterpret_cast<PosixRegion*>(mapping);
}

PlatformStatus CreateSharedRegion(const char16_t* name, std::uint32_t size,
                                  NativeHandle* mapping) {
  if (size == 0) return PosixError(EINVAL);
  PosixRegion* region = new (std::nothrow) PosixRegion;
  if (region == nullptr) return PosixError(ENOMEM);
  region->size = size;
  region->opener = ::getpid();
  if (ObjectName(name, &region->name)) {
    struct stat info;
    // A new region reads zero, like fresh paging-file memory.
    region->fd = JoinObjectUsers(region->name, size, nullptr, &info);
    if (region->fd < 0) StoreErrno();
  }
  if (region->fd < 0) {
    delete region;
    return PlatformStatus::kFailed;
  }
  // Its flock counts this process among the region's users, which a forked
  // child is not.
  if (!ForkExclusion().ListDescriptor(region->fd)) {
    StoreErrno();
    struct stat info;
    (void)LeaveObject(region->name, region->fd, region->opener, &info);
    delete region;
    return PlatformStatus::kFailed;
  }
  *mapping = reinterpret_cast<NativeHandle>(region);
  return PlatformStatus::kOk;
}

PlatformStatus MapSharedRegion(NativeHandle mapping, std::uint32_t size,
                               void** view) {
  PosixRegion* region = RegionOf(mapping);
  if (size == 0 || size > region->size) return PosixError(EINVAL);
  // The mapping holds on to the open it was made through, and so to its
  // flock: it is listed for a forked child to drop as well.
  ForkExclusion no_fork;
  void* address =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, region->fd, 0);
  if (address == MAP_FAILED) return Fail();
  if (!no_fork.ListMapping(address, size)) {
    StoreErrno();
    no_fork.Unmap(address, size);
    return PlatformStatus::kFailed;
  }
  *view = address;
  return PlatformStatus::kOk;
}

PlatformStatus CheckSharedRegion(NativeHandle mapping) {
  PosixRegion* region = RegionOf(mapping);
  if (region->generation != ForkGeneration()) return PosixError(EBADF);
  if (!ObjectHolds(region->fd, region->size)) return Fail();
  return PlatformStatus::kOk;
}

void UnmapSharedRegion(void* view, std::uint32_t size) {
  if (view != nullptr) ForkExclusion().Unmap(view, size);
}

// A view that outlives its handle keeps its bytes but not the name, as a
// Windows view keeps its section after the last handle took the name away.
void CloseSharedRegion(NativeHandle mapping) {
  PosixRegion* region = RegionOf(mapping);
  if (region == nullptr) return;
  struct stat info;
  (void)LeaveObject(region->name, region->fd, region->opener, &info);
  delete region;
}

// ---- Full path ----

PlatformStatus GetFullPath(const char16_t* path, char16_t* buffer,
                           std::uint32_t buffer_units, std::uint32_t* length) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  std::u16string joined;
  if (native[0] != '/') {
    std::string cwd;
    char local[4096];
    if (::getcwd(local, sizeof(local)) == nullptr) return Fail();
    cwd = local;
    std::u16string cwd16;
    if (!ToUtf16(cwd, &cwd16)) return PosixError(EILSEQ);
    joined = cwd16 + u"/" + path;
  } else {
    joined = path;
  }

  // Resolve component by component; `parts` ends where each kept one starts.
  std::u16string result;
  std::size_t position = 0;
  while (position < joined.size()) {
    std::size_t next = joined.find(u'/', position);
    if (next == std::u16string::npos) next = joined.size();
    std::u16string_view part(joined.data() + position, next - position);
    position = next + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      std::size_t slash = result.rfind(u'/');
      result.erase(slash == std::u16string::npos ? 0 : slash);
      continue;
    }
    result.push_back(u'/');
    result.append(part);
  }
  if (result.empty()) result = u"/";

  if (result.size() + 1 > buffer_units) return PosixError(ENAMETOOLONG);
  result.copy(buffer, result.size());
  buffer[result.size()] = 0;
  *length = static_cast<std::uint32_t>(result.size());
  return PlatformStatus::kOk;
}

// ---- SHA-256, time, errors ----

// One digest context per thread, reused for every digest: a fresh context
// (what EVP_Digest makes) costs an allocation, a provider context and a
// cleanse, more than hashing a 48-byte record does.
struct DigestContext {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(context); }
};

PlatformStatus Sha256(const void* data, std::size_t size,
                      std::uint8_t digest[kSha256Size]) {
  // Fetched once and kept for the life of the process.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) return PosixError(ENOSYS);
  thread_local DigestContext t_digest;
  EVP_MD_CTX* context = t_digest.context;
  if (context == nullptr) return PosixError(ENOMEM);
  unsigned int digest_size = 0;
  unsigned char empty = 0;
  const void* input = size == 0 ? &empty : data;
  if (EVP_DigestInit_ex2(context, algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context, input, size) != 1 ||
      EVP_DigestFinal_ex(context, digest, &digest_size) != 1 ||
      digest_size != kSha256Size) {
    return PosixError(EIO);
  }
  return PlatformStatus::kOk;
}

std::uint64_t SystemTime() {
  // 100-ns intervals from 1601-01-01 to 1970-01-01.
  constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return kEpochOffset + static_cast<std::uint64_t>(now.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100U;
}

std::uint32_t LastError() { return t_last_error; }

// Every slot takes the function named after it, so that an operation
// without its function here fails to compile.
PlatformOps MakePosixOps() {
  PlatformOps ops;
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters) \
  ops.slot = Name;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  return ops;
}

}  // namespace

const PlatformOps& NativePlatform() {
  // Built on first use, so that it is ready even during static initialisation.
  static const PlatformOps ops = MakePosixOps();
  return ops;
}

}  // namespace oravex
