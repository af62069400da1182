/*
 * Parks the descriptors of closed files under their UTF-8 path, unlocked, so that a later open of
 * that path can reuse one. KeepFile puts a descriptor in; ReopenKept takes it out, locks it and
 * checks that the path still names the same file; ForgetKeptFile takes it out and closes it. The
 * set is shared by the whole process, and its users here hold a ForkExclusion around each Take and
 * Keep.
 */
#include "platform/posix_kept_files.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "platform/posix_calls.h"
#include "platform/posix_errors.h"
#include "platform/posix_files.h"
#include "platform/posix_kept.h"
#include "platform/posix_ops.h"
#include "platform/posix_paths.h"

namespace oravex {
namespace posix {

namespace {

// Keeps at most 16 descriptors; beyond that, the one kept longest closes.
KeptFiles& TheKeptFiles() {
  // Never deleted, so static destruction at exit cannot pull it from under a late caller.
  static KeptFiles* const kept = new KeptFiles(16);
  return *kept;
}

// Keeps `fd` for `native` and closes what the kept set gives back.
void KeepDescriptor(ForkExclusion& no_fork, const std::string& native, int fd,
                    const FileStamp& stamp) {
  const int surplus = TheKeptFiles().Keep(native, fd, stamp);
  if (surplus >= 0) no_fork.CloseDescriptor(surplus);
}

}  // namespace

bool ReopenKept(ForkExclusion& no_fork, const std::string& native,
                NativeHandle* file, PlatformStatus* status) {
  FileStamp stamp;
  const int fd = TheKeptFiles().Take(native, &stamp);
  if (fd < 0) return false;
  const bool locked = RobustFlock(fd, LOCK_EX | LOCK_NB) == 0;
  // Saved here because lstat may overwrite errno.
  const int lock_errno = errno;
  // lstat: a link put in the file's place is not the file, as for an open.
  struct stat info;
  if ((!locked && lock_errno != EWOULDBLOCK) ||
      ::lstat(native.c_str(), &info) != 0 || !(FileStamp::Of(info) == stamp)) {
    no_fork.CloseDescriptor(fd);
    return false;
  }
  // True means settled, not opened: on EWOULDBLOCK the caller gets an error status and *file stays
  // untouched.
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

void KeepFile(NativeHandle file) {
  PosixFile* handle = FileOf(file);
  if (handle == nullptr) return;
  if (!handle->keep_path.empty()) {
    // A kept descriptor still holding its flock would refuse other opens of the file. If either
    // step fails, the handle is closed normally.
    if (KnowStamp(handle) && RobustFlock(handle->fd, LOCK_UN) == 0) {
      ForkExclusion no_fork;
      KeepDescriptor(no_fork, handle->keep_path, handle->fd, handle->stamp);
      // Must follow KeepDescriptor, which reads keep_path and stamp by reference; the descriptor
      // itself stays open.
      delete handle;
      return;
    }
  }
  CloseFile(file);
}

PlatformStatus ReopenKeptFile(const char16_t* path, NativeHandle* file) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  ForkExclusion no_fork;
  PlatformStatus status;
  // ENOENT here means no usable kept descriptor, even if the file exists.
  if (!ReopenKept(no_fork, native, file, &status)) return PosixError(ENOENT);
  return status;
}

void ForgetKeptFile(const char16_t* path) {
  std::string native;
  if (!PathToUtf8(path, &native)) return;
  FileStamp stamp;
  ForkExclusion no_fork;
  const int fd = TheKeptFiles().Take(native, &stamp);
  if (fd >= 0) no_fork.CloseDescriptor(fd);
}

}  // namespace posix
}  // namespace oravex
