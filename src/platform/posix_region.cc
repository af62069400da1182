#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/posix_errors.h"
#include "platform/posix_fork.h"
#include "platform/posix_named_objects.h"
#include "platform/posix_ops.h"

namespace oravex {
namespace posix {

namespace {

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

}  // namespace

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

}  // namespace posix
}  // namespace oravex
