#include "platform/posix_named_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix_calls.h"
#include "platform/posix_errors.h"
#include "platform/posix_fork.h"
#include "platform/posix_paths.h"

namespace oravex {
namespace posix {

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

namespace {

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

}  // namespace

bool ObjectHolds(int fd, off_t size) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  if (info.st_size >= size) return true;
  errno = EIO;
  return false;
}

namespace {

// An opener that is alone makes the object afresh, as Windows makes a new
// one when no process has the name open: `size` zero bytes, reserved, then
// `make`'s contents. Since `make` writes every byte, an object of the right
// size is not cut first, and keeps the storage it has.
bool MakeAfresh(const std::string& name, int fd, off_t size, MakeContents make,
                const struct stat& info) {
  const bool cut =
      info.st_size != 0 && (make == nullptr || info.st_size != size);
  if (cut && RobustFtruncate(fd, 0) != 0) return false;
  const bool stored =
      !cut && info.st_size == size && info.st_blocks * off_t{512} >= size;
  if (!stored && !ReserveObject(fd, size)) return false;
  return make == nullptr || make(name, fd, info);
}

enum class Join { kJoined, kRetry, kFailed, kMakeFailed };

// Joins the users of the object under `name` through `fd`, an open of it
// that holds no lock: alone (LOCK_EX), it makes the object afresh; then it
// takes LOCK_SH. Neither closes `fd` nor removes the name. kRetry: the
// object lost its name, or is not whole, so another open decides;
// kMakeFailed: alone under the name, the object could not be made.
Join JoinThrough(const std::string& name, int fd, off_t size,
                 MakeContents make, struct stat* info) {
  if (RobustFlock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (!StillNamed(fd, info)) return Join::kRetry;
    if (!IsOwnPrivateObject(*info)) {
      errno = EACCES;
      return Join::kFailed;
    }
    if (!MakeAfresh(name, fd, size, make, *info)) return Join::kMakeFailed;
  } else if (errno != EWOULDBLOCK) {
    return Join::kFailed;
  }
  // Blocks only while an opener makes the object or a last user removes it.
  // The conversion from LOCK_EX is not atomic; another opener that gets
  // LOCK_EX in between makes it again, which harms nobody, since nobody has
  // used it yet.
  if (RobustFlock(fd, LOCK_SH) != 0) return Join::kFailed;
  // Holding LOCK_SH no leaver can remove the name any more; check that it
  // is still this object's, and that the object is whole (an opener that
  // died while making it leaves another size).
  if (!StillNamed(fd, info) || info->st_size != size) return Join::kRetry;
  if (!IsOwnPrivateObject(*info)) {
    errno = EACCES;
    return Join::kFailed;
  }
  return Join::kJoined;
}

// One attempt at joining the users of the object under `name` through a
// new open of it.
Join TryJoin(const std::string& name, off_t size, MakeContents make, int* out,
             struct stat* info) {
  const int fd = OpenOwnObject(name, info);
  if (fd < 0) return Join::kFailed;
  const Join joined = JoinThrough(name, fd, size, make, info);
  if (joined == Join::kJoined) {
    *out = fd;
    return joined;
  }
  const int error = errno;
  // Alone under a name that is still this object's: nothing is left
  // behind, as after a last user.
  if (joined == Join::kMakeFailed) ::shm_unlink(name.c_str());
  RobustClose(fd);
  errno = error;
  return joined == Join::kRetry ? Join::kRetry : Join::kFailed;
}

}  // namespace

int JoinObjectUsers(const std::string& name, off_t size, MakeContents make,
                    struct stat* info) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = -1;
    switch (TryJoin(name, size, make, &fd, info)) {
      case Join::kJoined:
        return fd;
      case Join::kRetry:
        break;
      case Join::kFailed:
      case Join::kMakeFailed:
        return -1;
    }
  }
  errno = EINVAL;
  return -1;
}

bool RejoinObjectUsers(const std::string& name, int fd, off_t size,
                       MakeContents make) {
  struct stat info;
  return JoinThrough(name, fd, size, make, &info) == Join::kJoined;
}

bool LeaveObject(const std::string& name, int fd, pid_t opener,
                 struct stat* info) {
  const bool last = ::getpid() == opener &&
                    RobustFlock(fd, LOCK_EX | LOCK_NB) == 0 &&
                    StillNamed(fd, info);
  if (last) ::shm_unlink(name.c_str());
  ForkExclusion().CloseDescriptor(fd);
  return last;
}

}  // namespace posix
}  // namespace oravex
