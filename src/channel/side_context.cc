#include "channel/side_context.h"

#include <new>

#include "common/text16.h"

namespace oravex {

SideContext& TheSideContext() {
  static SideContext context;
  return context;
}

std::mutex& ChannelLock() {
  static std::mutex lock;
  return lock;
}

void ReleaseSide(SideContext& context) {
  // The ready marker goes first, so the peer sees this side as not ready
  // from here on.
  if (context.ready_file != kNoHandle) {
    platform::CloseFile(context.ready_file);
    context.ready_file = kNoHandle;
  }
  if (context.region_view != nullptr) {
    platform::UnmapRegion(context.region_view, kChannelStateSize);
    context.region_view = nullptr;
  }
  if (context.region_mapping != kNoHandle) {
    platform::CloseRegion(context.region_mapping);
    context.region_mapping = kNoHandle;
  }
  // From here another process may open this side.
  if (context.lease_file != kNoHandle) {
    platform::CloseFile(context.lease_file);
    context.lease_file = kNoHandle;
  }
  if (context.channel_mutex != kNoHandle) {
    platform::CloseNamedMutex(context.channel_mutex);
    context.channel_mutex = kNoHandle;
  }
  // Nothing of the channel stays open in this process, not even the log
  // descriptor that its transactions passed on to each other. Without
  // memory for the path it stays until the process ends, which is harmless.
  if (!context.channel_dir.empty()) {
    try {
      platform::ForgetKeptFile(
          ChannelFilePath(context, kEventLogName).c_str());
    } catch (const std::bad_alloc&) {
    }
  }
  context.channel_dir.clear();
  context.side = 0;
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
  std::u16string name = u"side";
  name += SideDigit(side);
  name += suffix;
  return ChannelFilePath(context, name);
}

}  // namespace oravex
