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
//   OPEN_ALWAYS is O_CREAT|O_EXCL first, then a plain open, looping if the
//   file vanishes in between, so that `created` tells exactly this open's
//   outcome (ERROR_ALREADY_EXISTS after a successful OPEN_ALWAYS).
//   A directory cannot be opened as a file, as without
//   FILE_FLAG_BACKUP_SEMANTICS.
//   FlushFileBuffers is fdatasync(). A file's directory entry is only durable
//   once its parent directory is synced, so the first successful flush of a
//   handle that created its file also fsyncs the parent, and
//   CreateDirectoryW fsyncs the parent of the new directory.
//   Every descriptor is O_CLOEXEC. open, read, write and ftruncate are
//   retried on EINTR; close never is, since Linux frees the descriptor even
//   when close reports EINTR and a retry could close another thread's file.
//
// Named mutex (CreateMutexW, WaitForSingleObject, ReleaseMutex).
//   A robust, process-shared, recursive pthread mutex in a POSIX shared-memory
//   object named by the kernel-object name without "Global\" or "Local\":
//   "Global\VYN703_LOCK_alpha" is "/VYN703_LOCK_alpha". Recursive because a
//   Windows mutex belongs to its owning thread, which may wait on it again.
//   The object is built under a unique temporary name and published with
//   link(): link fails with EEXIST if another process published first, and
//   then that object is used. A process that dies while building leaves only
//   its temporary name behind, never a half-made object under the real name.
//   The object is never unlinked: the name stays usable, like the machine-wide
//   Windows name, and its owner-died state must survive a dead holder. Unlike
//   Windows, which drops a mutex with its last handle, a holder that dies
//   while no other process has the name open still leaves it abandoned for
//   the next opener.
//   WAIT_ABANDONED is EOWNERDEAD, made consistent at once so the new owner
//   can release it normally. A handle closed while its mutex is owned keeps
//   its mapping: the kernel marks the owner dead through it when the thread
//   ends, as Windows abandons a mutex whose owner ends.
//
// Shared region (paging-file CreateFileMappingW, MapViewOfFile).
//   A POSIX shared-memory object of exactly the region's size, named like
//   the mutex. Windows removes a paging-file mapping's name with its last
//   handle (a view still mapped keeps only its bytes); POSIX needs an
//   explicit shm_unlink, so users count themselves with flock on the object:
//   - every user holds LOCK_SH for as long as it has a handle open;
//   - an opener that gets LOCK_EX|LOCK_NB is alone: whatever the object holds
//     is left over from users that are gone (also killed ones), so it
//     truncates the object to 0 and back to the size, which reads zero;
//   - an opener then takes LOCK_SH and checks, holding it, that the name
//     still refers to its object (a last user may have unlinked it in
//     between) and that the size is right (an opener died mid-creation, or
//     the name is in use with another size); otherwise it retries;
//   - the last user to let go takes LOCK_EX|LOCK_NB and, if it gets it,
//     shm_unlinks the name. Openers do nothing that makes them hold LOCK_SH
//     without the check, so an unlinked object is never shared.
//   A failed flock conversion drops the lock held before (Linux removes the
//   old lock first); both places that convert are fine with that.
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
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "common/text16.h"
#include "platform/platform.h"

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
    case ENOTDIR:  // a file stands where a directory of the path should be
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

bool SyncDirectory(const std::string& directory) {
  int fd = RobustOpen(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  if (!synced) StoreErrno();
  RobustClose(fd);
  return synced;
}

// ---- Directories and files ----

PlatformStatus CreateDirectory(const char16_t* path) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  if (::mkdir(native.c_str(), 0700) != 0) return PosixError(errno);
  if (!SyncDirectory(ParentOf(native))) return Fail();
  return PlatformStatus::kOk;
}

struct PosixFile {
  int fd = -1;
  // Set while the directory entry of a file this open created is not yet
  // known to be on stable storage.
  bool parent_sync_pending = false;
  std::string parent;
};

PosixFile* FileOf(NativeHandle file) { return reinterpret_cast<PosixFile*>(file); }

PlatformStatus OpenFile(const char16_t* path, FileAccess access,
                        FileShare share, FileDisposition disposition,
                        NativeHandle* file, bool* created) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  const int access_flags = access == FileAccess::kReadWrite ? O_RDWR : O_RDONLY;

  int fd = -1;
  bool made = false;
  for (;;) {
    if (disposition == FileDisposition::kOpenAlways) {
      fd = RobustOpen(native.c_str(), access_flags | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) {
        made = true;
        break;
      }
      if (errno != EEXIST) return PosixError(errno);
    }
    fd = RobustOpen(native.c_str(), access_flags, 0);
    if (fd >= 0) break;
    // Removed between the two opens: create it after all.
    if (errno == ENOENT && disposition == FileDisposition::kOpenAlways) continue;
    return PosixError(errno);
  }

  struct stat info;
  if (::fstat(fd, &info) != 0) {
    PlatformStatus status = Fail();
    RobustClose(fd);
    return status;
  }
  if (S_ISDIR(info.st_mode)) {
    RobustClose(fd);
    return PosixError(EISDIR);
  }

  const int lock = share == FileShare::kReadWrite ? LOCK_SH : LOCK_EX;
  if (RobustFlock(fd, lock | LOCK_NB) != 0) {
    PlatformStatus status = PosixError(errno);
    RobustClose(fd);
    return status;
  }

  PosixFile* handle = new (std::nothrow) PosixFile;
  if (handle == nullptr) {
    RobustClose(fd);
    return PosixError(ENOMEM);
  }
  handle->fd = fd;
  if (made) {
    handle->parent_sync_pending = true;
    handle->parent = ParentOf(native);
  }
  *file = reinterpret_cast<NativeHandle>(handle);
  *created = made;
  return PlatformStatus::kOk;
}

PlatformStatus GetFileSize(NativeHandle file, std::int64_t* size) {
  struct stat info;
  if (::fstat(FileOf(file)->fd, &info) != 0) return Fail();
  *size = info.st_size;
  return PlatformStatus::kOk;
}

PlatformStatus SetFilePosition(NativeHandle file, std::int64_t offset) {
  if (::lseek(FileOf(file)->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail();
  }
  return PlatformStatus::kOk;
}

PlatformStatus ReadFile(NativeHandle file, void* buffer, std::uint32_t count,
                        std::uint32_t* done) {
  ssize_t moved;
  do {
    moved = ::read(FileOf(file)->fd, buffer, count);
  } while (moved < 0 && errno == EINTR);
  if (moved < 0) return Fail();
  *done = static_cast<std::uint32_t>(moved);
  return PlatformStatus::kOk;
}

PlatformStatus WriteFile(NativeHandle file, const void* buffer,
                         std::uint32_t count, std::uint32_t* done) {
  ssize_t moved;
  do {
    moved = ::write(FileOf(file)->fd, buffer, count);
  } while (moved < 0 && errno == EINTR);
  if (moved < 0) return Fail();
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
  struct stat info;
  if (::fstat(FileOf(file)->fd, &info) != 0) return Fail();
  identity->volume = static_cast<std::uint64_t>(info.st_dev);
  identity->file = static_cast<std::uint64_t>(info.st_ino);
  return PlatformStatus::kOk;
}

void CloseFile(NativeHandle file) {
  PosixFile* handle = FileOf(file);
  if (handle == nullptr) return;
  RobustClose(handle->fd);  // releases the flock of this open only
  delete handle;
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

// Where glibc keeps shared-memory objects, for link().
constexpr char kShmDirectory[] = "/dev/shm";

// ---- Named mutex ----

struct SharedMutexObject {
  pthread_mutex_t mutex;
};

struct PosixMutex {
  SharedMutexObject* object = nullptr;
  // Acquisitions through this handle not yet released.
  std::uint32_t owned = 0;
};

PosixMutex* MutexOf(NativeHandle mutex) {
  return reinterpret_cast<PosixMutex*>(mutex);
}

std::atomic<std::uint32_t> g_temporary_counter{0};

// Maps an existing, fully built mutex object; false with errno otherwise.
bool MapMutexObject(const std::string& name, SharedMutexObject** object) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat info;
  void* view = MAP_FAILED;
  if (::fstat(fd, &info) == 0) {
    // Published only once built, so any other size is not one of ours.
    if (info.st_size == static_cast<off_t>(sizeof(SharedMutexObject))) {
      view = ::mmap(nullptr, sizeof(SharedMutexObject), PROT_READ | PROT_WRITE,
                    MAP_SHARED, fd, 0);
    } else {
      errno = EINVAL;
    }
  }
  int saved = errno;
  RobustClose(fd);
  errno = saved;
  if (view == MAP_FAILED) return false;
  *object = static_cast<SharedMutexObject*>(view);
  return true;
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

// Builds an initialised object under a temporary name and links it to
// `name`. EEXIST from link means another process published first.
bool PublishMutexObject(const std::string& name) {
  std::string temporary = name + ".new" + std::to_string(::getpid()) + "_" +
                          std::to_string(g_temporary_counter.fetch_add(1));
  int fd = ::shm_open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                      0600);
  if (fd < 0) return false;
  bool built = false;
  if (RobustFtruncate(fd, sizeof(SharedMutexObject)) == 0) {
    void* view = ::mmap(nullptr, sizeof(SharedMutexObject),
                        PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) {
      built = InitialiseMutex(&static_cast<SharedMutexObject*>(view)->mutex);
      if (!built) errno = EINVAL;
      ::munmap(view, sizeof(SharedMutexObject));
    }
  }
  int saved = errno;
  RobustClose(fd);
  bool published = false;
  if (built) {
    std::string from = std::string(kShmDirectory) + temporary;
    std::string to = std::string(kShmDirectory) + name;
    published = ::link(from.c_str(), to.c_str()) == 0;
    saved = published ? 0 : errno;
  }
  ::shm_unlink(temporary.c_str());
  errno = saved;
  return published;
}

PlatformStatus CreateMutex(const char16_t* name, NativeHandle* mutex) {
  std::string native;
  if (!ObjectName(name, &native)) return PlatformStatus::kFailed;
  SharedMutexObject* object = nullptr;
  // Open the published object, or publish one; a lost race means it now
  // exists. Objects are never removed, so two rounds settle it.
  bool mapped = false;
  for (int round = 0; round < 2 && !mapped; ++round) {
    mapped = MapMutexObject(native, &object);
    if (mapped) break;
    if (errno != ENOENT) return Fail();
    if (PublishMutexObject(native)) {
      mapped = MapMutexObject(native, &object);
      if (!mapped) return Fail();
    } else if (errno != EEXIST) {
      return Fail();
    }
  }
  if (!mapped) return Fail();
  PosixMutex* handle = new (std::nothrow) PosixMutex;
  if (handle == nullptr) {
    ::munmap(object, sizeof(SharedMutexObject));
    return PosixError(ENOMEM);
  }
  handle->object = object;
  *mutex = reinterpret_cast<NativeHandle>(handle);
  return PlatformStatus::kOk;
}

PlatformStatus WaitMutex(NativeHandle mutex, std::uint32_t timeout_ms) {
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
  // the mutex owned then) must keep that mapping, or the mutex would stay
  // locked by a dead thread for good.
  if (handle->owned == 0) ::munmap(handle->object, sizeof(SharedMutexObject));
  delete handle;
}

// ---- Shared region ----

struct PosixRegion {
  int fd = -1;  // holds LOCK_SH for as long as the handle is open
  std::string name;
  std::uint32_t size = 0;
};

PosixRegion* RegionOf(NativeHandle mapping) {
  return reinterpret_cast<PosixRegion*>(mapping);
}

// Whether `fd` is still the object that `name` refers to.
bool NameStillRefersTo(const std::string& name, int fd) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0) return false;
  int current = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (current < 0) return false;
  struct stat theirs;
  bool same = ::fstat(current, &theirs) == 0 && theirs.st_dev == mine.st_dev &&
              theirs.st_ino == mine.st_ino;
  RobustClose(current);
  return same;
}

enum class Attach { kAttached, kRetry, kFailed };

// One attempt at joining the users of the object under `name`.
Attach AttachRegion(const std::string& name, std::uint32_t size, int* out_fd) {
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Attach::kFailed;
  if (RobustFlock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Alone: nothing in the object belongs to a live user.
    if (!NameStillRefersTo(name, fd)) {
      RobustClose(fd);
      return Attach::kRetry;
    }
    if (RobustFtruncate(fd, 0) != 0 || RobustFtruncate(fd, size) != 0) {
      StoreErrno();
      RobustClose(fd);
      return Attach::kFailed;
    }
  } else if (errno != EWOULDBLOCK) {
    StoreErrno();
    RobustClose(fd);
    return Attach::kFailed;
  }
  // Blocks only while an opener zeroes the object or a last user unlinks it.
  if (RobustFlock(fd, LOCK_SH) != 0) {
    StoreErrno();
    RobustClose(fd);
    return Attach::kFailed;
  }
  // Holding LOCK_SH no one can unlink the name any more; check it is ours
  // and fully made.
  struct stat info;
  if (!NameStillRefersTo(name, fd) || ::fstat(fd, &info) != 0 ||
      info.st_size != static_cast<off_t>(size)) {
    RobustClose(fd);
    return Attach::kRetry;
  }
  *out_fd = fd;
  return Attach::kAttached;
}

PlatformStatus CreateSharedRegion(const char16_t* name, std::uint32_t size,
                                  NativeHandle* mapping) {
  std::string native;
  if (!ObjectName(name, &native)) return PlatformStatus::kFailed;
  if (size == 0) return PosixError(EINVAL);
  int fd = -1;
  // Retries follow only a user that left or an opener that died in between;
  // a name in use with another size never settles.
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == 100) return PosixError(EINVAL);
    Attach outcome = AttachRegion(native, size, &fd);
    if (outcome == Attach::kFailed) return Fail();
  }
  PosixRegion* region = new (std::nothrow) PosixRegion;
  if (region == nullptr) {
    RobustClose(fd);
    return PosixError(ENOMEM);
  }
  region->fd = fd;
  region->name = native;
  region->size = size;
  *mapping = reinterpret_cast<NativeHandle>(region);
  return PlatformStatus::kOk;
}

PlatformStatus MapSharedRegion(NativeHandle mapping, std::uint32_t size,
                               void** view) {
  PosixRegion* region = RegionOf(mapping);
  if (size == 0 || size > region->size) return PosixError(EINVAL);
  void* address =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, region->fd, 0);
  if (address == MAP_FAILED) return Fail();
  *view = address;
  return PlatformStatus::kOk;
}

void UnmapSharedRegion(void* view, std::uint32_t size) {
  if (view != nullptr) ::munmap(view, size);
}

// The last user removes the name, so that the next opener starts from zero.
// A view that outlives its handle keeps its bytes but not the name, as a
// Windows view keeps its section after the last handle took the name away.
void CloseSharedRegion(NativeHandle mapping) {
  PosixRegion* region = RegionOf(mapping);
  if (region == nullptr) return;
  if (RobustFlock(region->fd, LOCK_EX | LOCK_NB) == 0 &&
      NameStillRefersTo(region->name, region->fd)) {
    ::shm_unlink(region->name.c_str());
  }
  RobustClose(region->fd);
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

PlatformStatus Sha256(const void* data, std::size_t size,
                      std::uint8_t digest[kSha256Size]) {
  // Fetched once and kept for the life of the process.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (algorithm == nullptr) return PosixError(ENOSYS);
  unsigned int digest_size = 0;
  unsigned char empty = 0;
  const void* input = size == 0 ? &empty : data;
  if (EVP_Digest(input, size, digest, &digest_size, algorithm, nullptr) != 1 ||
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

// Filled by field name, so that no slot can take a neighbour's function.
PlatformOps MakePosixOps() {
  PlatformOps ops{};
  ops.create_directory = CreateDirectory;
  ops.open_file = OpenFile;
  ops.get_file_size = GetFileSize;
  ops.set_file_position = SetFilePosition;
  ops.read_file = ReadFile;
  ops.write_file = WriteFile;
  ops.flush_file = FlushFile;
  ops.get_file_identity = GetFileIdentity;
  ops.close_file = CloseFile;
  ops.create_mutex = CreateMutex;
  ops.wait_mutex = WaitMutex;
  ops.release_mutex = ReleaseMutex;
  ops.close_mutex = CloseMutex;
  ops.create_shared_region = CreateSharedRegion;
  ops.map_shared_region = MapSharedRegion;
  ops.unmap_shared_region = UnmapSharedRegion;
  ops.close_shared_region = CloseSharedRegion;
  ops.get_full_path = GetFullPath;
  ops.sha256 = Sha256;
  ops.system_time = SystemTime;
  ops.last_error = LastError;
  return ops;
}

}  // namespace

const PlatformOps& NativePlatform() {
  // Built on first use, so that it is ready even during static initialisation.
  static const PlatformOps ops = MakePosixOps();
  return ops;
}

}  // namespace oravex
