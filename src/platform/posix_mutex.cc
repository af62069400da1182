#include <errno.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/posix_calls.h"
#include "platform/posix_errors.h"
#include "platform/posix_fork.h"
#include "platform/posix_mutex_views.h"
#include "platform/posix_named_objects.h"
#include "platform/posix_ops.h"

namespace oravex {
namespace posix {

namespace {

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
MutexViews& TheMutexViews() {
  static MutexViews* const views =
      new MutexViews(sizeof(SharedMutexObject), 16);
  return *views;
}

// A new mutex, not owned: what CreateMutexW makes when no process has one
// open under the name, also after its last holder died holding it.
bool MakeMutex(const std::string& name, int fd, const struct stat& info) {
  void* view = TheMutexViews().Acquire(name, fd, info);
  if (view == nullptr) return false;
  std::memset(view, 0, sizeof(SharedMutexObject));
  const bool made =
      InitialiseMutex(&static_cast<SharedMutexObject*>(view)->mutex);
  TheMutexViews().Release(view);
  if (!made) errno = EINVAL;
  return made;
}

PlatformStatus AttachMutex(PosixMutex* handle) {
  struct stat info;
  const int fd =
      JoinObjectUsers(handle->name, kMutexObjectSize, MakeMutex, &info);
  if (fd < 0) return Fail();
  void* view = TheMutexViews().Acquire(handle->name, fd, info);
  if (view == nullptr) {
    StoreErrno();
    if (LeaveObject(handle->name, fd, ::getpid(), &info)) {
      TheMutexViews().Forget(info);
    }
    return PlatformStatus::kFailed;
  }
  handle->fd = fd;
  handle->opener = ::getpid();
  handle->object = static_cast<SharedMutexObject*>(view);
  return PlatformStatus::kOk;
}

}  // namespace

PlatformStatus CreateNamedMutex(const char16_t* name, NativeHandle* mutex) {
  std::string object;
  if (!ObjectName(name, &object)) return PlatformStatus::kFailed;
  PosixMutex* handle = new (std::nothrow) PosixMutex;
  if (handle == nullptr) return PosixError(ENOMEM);
  handle->name = std::move(object);
  const PlatformStatus status = AttachMutex(handle);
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
  // An object cut short while its owner worked (or waited) cannot be
  // unlocked without SIGBUS; its other users fail their waits on it.
  if (!ObjectHolds(handle->fd, kMutexObjectSize)) {
    StoreErrno();
    return;
  }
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
    TheMutexViews().Release(handle->object);
    struct stat info;
    if (LeaveObject(handle->name, handle->fd, handle->opener, &info)) {
      TheMutexViews().Forget(info);
    }
  }
  delete handle;
}

void SuspendMutex(NativeHandle* mutex) {
  PosixMutex* handle = MutexOf(*mutex);
  if (handle == nullptr) return;
  // Without its flock the handle no longer counts this process among the
  // object's users, as a closed one would not. A handle still owned keeps
  // its place as a close does; a forked child's copy is only closed.
  if (handle->owned == 0 && handle->generation == ForkGeneration() &&
      RobustFlock(handle->fd, LOCK_UN) == 0) {
    return;
  }
  CloseMutex(*mutex);
  *mutex = kNoHandle;
}

PlatformStatus ResumeMutex(NativeHandle* mutex) {
  PosixMutex* handle = MutexOf(*mutex);
  if (handle == nullptr) return PosixError(ENOENT);
  if (handle->generation == ForkGeneration() &&
      RejoinObjectUsers(handle->name, handle->fd, kMutexObjectSize,
                        MakeMutex)) {
    return PlatformStatus::kOk;
  }
  // Closed without leaving: it is no user now, and a new open decides.
  TheMutexViews().Release(handle->object);
  ForkExclusion().CloseDescriptor(handle->fd);
  delete handle;
  *mutex = kNoHandle;
  return PosixError(ENOENT);
}

}  // namespace posix
}  // namespace oravex
