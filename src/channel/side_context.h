// The process's one open side, and the process-wide channel lock that
// serialises every channel export of the process.
#ifndef ORAVEX_CHANNEL_SIDE_CONTEXT_H_
#define ORAVEX_CHANNEL_SIDE_CONTEXT_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "channel/channel_names.h"
#include "channel/region_layout.h"
#include "common/result_codes.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "platform/process_lock.h"

namespace oravex {

// Read and written only under ChannelLock(). While no side is open every
// owner is empty, `side` is 0 and `channel_dir` is empty. The owners are
// declared in the order of taking, so that they end in ReleaseSide's order.
struct SideContext {
  std::u16string channel_dir;  // base_dir + "\VYN703_" + channel
  std::int32_t side = 0;
  UniqueMutex channel_mutex;
  UniqueFile lease_file;
  UniqueRegion region_mapping;
  UniqueView<ChannelState> region_view;
  UniqueFile ready_file;
  // events.wal between transactions, suspended (platform::SuspendFile).
  UniqueFile event_log;
};

SideContext& TheSideContext();

// Not recursive: the teardown of a failing OX_Init runs ReleaseSide, which
// never takes the lock itself.
ProcessLock& ChannelLock();

// Closes every handle of the context in reverse order of taking and leaves
// it closed. Deletes nothing, appends nothing, never waits for the mutex.
void ReleaseSide(SideContext& context);

// Whether the region still holds all of its bytes, which another program
// may have cut; checked before its memory is touched.
bool RegionIsWhole(const SideContext& context);

// A file in the channel directory, such as kEventLogName.
std::u16string ChannelFilePath(const SideContext& context,
                               std::u16string_view name);

// The lease file or ready marker of `side` (SideFileName).
std::u16string SideFilePath(const SideContext& context, int side,
                            std::u16string_view suffix);

// Runs an export's body under the channel lock. No exception leaves an
// export: one escaping the body reports an input/output failure.
template <typename Result, typename Body>
Result WithChannelLock(Body body) noexcept {
  try {
    std::lock_guard<ProcessLock> lock(ChannelLock());
    return body(TheSideContext());
  } catch (...) {
    return kIoFailure;
  }
}

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_SIDE_CONTEXT_H_
