#include "channel/side_context.h"

#include <new>

#include "common/text16.h"

namespace oravex {

// Never destroyed: another thread of the host may still be inside a call
// while the process exits.
SideContext& TheSideContext() {
  static SideContext* const context = new SideContext;
  return *context;
}

ProcessLock& ChannelLock() {
  static ProcessLock* const lock = new ProcessLock;
  return *lock;
}

namespace {

// At normal exit and at unload, the process gives up its side as OX_Close
// would, so that the last user of the region and the mutex removes them.
// Only while no call is running: unmapping the region under a running call
// would be worse than leaving it for the process's end.
struct SideReleaseAtExit {
  SideReleaseAtExit() = default;
  SideReleaseAtExit(const SideReleaseAtExit&) = delete;
  SideReleaseAtExit& operator=(const SideReleaseAtExit&) = delete;
  ~SideReleaseAtExit() {
    std::unique_lock<ProcessLock> lock(ChannelLock(), std::try_to_lock);
    if (lock.owns_lock()) ReleaseSide(TheSideContext());
  }
};

const SideReleaseAtExit kSideReleaseAtExit;

}  // namespace

void ReleaseSide(SideContext& context) {
  // The ready marker goes first, so the peer sees this side as not ready
  // from here on.
  context.ready_file.Close();
  context.region_view.Unmap();
  context.region_mapping.Close();
  // From here another process may open this side.
  context.lease_file.Close();
  context.channel_mutex.Close();
  // Nothing of the channel stays open in this process, not even the log
  // that its transactions passed on to each other.
  context.event_log.Close();
  context.channel_dir.clear();
  context.side = 0;
}

bool RegionIsWhole(const SideContext& context) {
  return platform::CheckSharedRegion(context.region_mapping.get()) ==
         PlatformStatus::kOk;
}

std::u16string ChannelFilePath(const SideContext& context,
                               std::u16string_view name) {
  std::u16string path = context.channel_dir;
  path += kPathSeparator;
  path += name;
  return path;
}

std::u16string SideFilePath(const SideContext& context, int side,
                            std::u16string_view suffix) {
  return ChannelFilePath(context, SideFileName(side, suffix));
}

}  // namespace oravex
