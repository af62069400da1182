// POSIX: the region is the shared-memory object that the library names
// "/VYN10_MAP_<channel>", holding exactly the region's bytes from offset 0.
// It is mapped without flock, so this view never counts as one of its
// users. A ready marker's holder is found in the kernel's lock table.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "channel/channel_names.h"
#include "common/text16.h"
#include "live_channel.h"
#include "output.h"
#include "platform/posix_named_objects.h"
#include "proc_locks.h"

namespace oxlog {
namespace {

constexpr int kMarkerLooks = 3;

}  // namespace

RegionView::~RegionView() {
  if (state_ != nullptr) {
    ::munmap(const_cast<oravex::ChannelState*>(state_),
             oravex::kChannelStateSize);
  }
}

RegionStatus RegionView::Open(const std::u16string& channel) {
  std::string name;
  if (!oravex::posix::ObjectName(oravex::RegionName(channel).c_str(), &name)) {
    reason_ = OsReason(EINVAL);
    return RegionStatus::kFailed;
  }
  int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    reason_ = OsReason(errno);
    return errno == ENOENT ? RegionStatus::kNotFound : RegionStatus::kFailed;
  }
  RegionStatus status = RegionStatus::kFailed;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    reason_ = OsReason(errno);
  } else if (info.st_size < static_cast<off_t>(oravex::kChannelStateSize)) {
    status = RegionStatus::kTooSmall;
  } else {
    void* view = ::mmap(nullptr, oravex::kChannelStateSize, PROT_READ,
                        MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      reason_ = OsReason(errno);
    } else {
      state_ = static_cast<const oravex::ChannelState*>(view);
      status = RegionStatus::kOk;
    }
  }
  ::close(fd);  // the mapping stays valid without the descriptor
  return status;
}

MarkerState ProbeMarker(const std::u16string& path) {
  std::string native;
  if (!oravex::ToUtf8(path, &native)) return MarkerState::kUnknown;
  struct stat info;
  if (::stat(native.c_str(), &info) != 0) {
    return errno == ENOENT ? MarkerState::kMissing : MarkerState::kUnknown;
  }
  // A held marker shows in nearly every reading of the table.
  for (int look = 0; look < kMarkerLooks; ++look) {
    std::vector<FlockHolder> table;
    if (!ReadFlockTable(&table)) return MarkerState::kUnknown;
    for (const FlockHolder& holder :
         HoldersOf(table, info.st_dev, info.st_ino)) {
      if (holder.exclusive) return MarkerState::kHeld;
    }
  }
  return MarkerState::kFree;
}

}  // namespace oxlog
