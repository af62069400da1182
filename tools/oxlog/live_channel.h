// What `oxlog region` and `oxlog status` learn of a channel that hosts
// have open, without disturbing them: the region is mapped read-only
// without joining its users, the log is read without a lock, and a side's
// ready marker is looked up in the kernel's lock table instead of being
// opened. live_channel_posix.cc and live_channel_win32.cc define the
// system parts; channel_status.cc the judgement.
#ifndef ORAVEX_TOOLS_OXLOG_LIVE_CHANNEL_H_
#define ORAVEX_TOOLS_OXLOG_LIVE_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel/region_layout.h"

namespace oxlog {

enum class RegionStatus : std::int32_t {
  kOk,
  kNotFound,  // no process has the channel open
  kTooSmall,  // the object exists but is not a whole region
  kFailed,
};

// A read-only mapping of a channel's region; unmapped when destroyed.
class RegionView {
 public:
  RegionView() = default;
  RegionView(const RegionView&) = delete;
  RegionView& operator=(const RegionView&) = delete;
  ~RegionView();

  // Maps the region of `channel` for reading only; the channel's hosts are
  // not disturbed and nothing in the region is written.
  [[nodiscard]] RegionStatus Open(const std::u16string& channel);

  const oravex::ChannelState* state() const { return state_; }
  // The system's reason when Open failed.
  const std::string& reason() const { return reason_; }

 private:
  const oravex::ChannelState* state_ = nullptr;
  std::intptr_t mapping_ = 0;  // Windows: the mapping handle
  std::string reason_;
};

enum class MarkerState : std::int32_t {
  kHeld,     // a process holds the marker: the side is ready
  kFree,     // the marker is there and nobody holds it
  kMissing,  // no marker file
  kUnknown,  // cannot be told without an open that could refuse the owner
};

// Whether a process holds the marker at `path` exclusively.
MarkerState ProbeMarker(const std::u16string& path);

// What the library calls a fault code.
const char* FaultMeaning(std::int32_t fault);

struct StatusLimits {
  // Half of what a side may fall behind before publishing stops.
  std::int64_t max_lag = oravex::kRingSlots / 2;
  std::int64_t max_fill_percent = 80;
};

// What a monitor is told, most serious last but kMissing: the exit code
// of `oxlog status` is fixed per value (StatusExitCode).
enum class Health : std::int32_t {
  kHealthy,
  kWarning,  // working, but a limit is near
  kIdle,     // no host has the channel open; its log is sound
  kStopped,  // a recorded fault, or a log that every open refuses
  kMissing,  // no such base or channel, or it cannot be read
};

const char* HealthName(Health health);
int StatusExitCode(Health health);

// How fast the log grows, and when it is full at that rate.
struct FillRate {
  bool known = false;
  bool sampled = false;  // measured now; otherwise since the log was made
  double records_per_second = 0;
  double seconds_measured = 0;
  // -1: not full at this rate (it does not grow).
  double seconds_to_full = -1;
};

struct ChannelStatus {
  std::u16string log_path;
  RegionStatus region_status = RegionStatus::kFailed;
  std::string region_reason;
  // A copy of the region, taken at once so that its fields agree.
  std::unique_ptr<oravex::ChannelState> region;
  // With no host: the state that replaying the log builds, as the next
  // OX_Init would (null when the log could not be replayed).
  std::unique_ptr<oravex::ChannelState> replayed;
  std::string log_damage;  // why the log is refused, when it is

  bool log_readable = false;
  std::string log_reason;
  std::int64_t log_size = 0;
  std::int64_t log_records = 0;     // whole records
  std::int64_t log_tail_bytes = 0;  // bytes past the last whole record
  bool last_write_known = false;
  std::int64_t last_write_unix = 0;  // seconds since 1970 UTC

  MarkerState ready[3] = {MarkerState::kUnknown, MarkerState::kUnknown,
                          MarkerState::kUnknown};
  FillRate rate;

  Health health = Health::kHealthy;
  std::vector<std::string> findings;  // why stopped, or the warnings

  // The figures a host relies on: the live region's, else the replayed
  // log's; null when neither is there.
  const oravex::ChannelState* figures() const {
    return region ? region.get() : replayed.get();
  }
  std::int64_t Lag(int side) const {
    const oravex::ChannelState* state = figures();
    return state ? state->last_pub_seq - state->acked_seq[side] : 0;
  }
};

// The channel directory's files under `base`.
std::u16string ChannelFile(const std::u16string& base,
                           const std::u16string& channel,
                           std::u16string_view name);

// `sample_ms` > 0: the log's growth is watched that long for the rate;
// 0: the rate is the average since the log was made.
ChannelStatus ReadChannelStatus(const std::u16string& base,
                                const std::u16string& channel,
                                const StatusLimits& limits,
                                std::int64_t sample_ms = 0);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_LIVE_CHANNEL_H_
