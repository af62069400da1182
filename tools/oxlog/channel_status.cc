/*
 * Builds a ChannelStatus for one channel from its paths, shared region, log and ready markers,
 * then judges it. ReadChannelStatus sets the order: a missing path ends the work early; otherwise
 * the region is copied, the log measured, an idle log replayed and the rate computed before
 * JudgeRegion and JudgeLog add their findings. The helpers pass one ChannelStatus along, and Find
 * keeps the worst health in it. Judging has to come last because it reads the counts, tail bytes
 * and damage text that the earlier steps leave there.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "channel/channel_names.h"
#include "channel/log_format.h"
#include "common/result_codes.h"
#include "live_channel.h"
#include "output.h"
#include "log_check.h"
#include "log_file.h"
#include "platform/platform.h"
#include "shm_objects.h"

namespace oxlog {

// The code comes straight from a region and may be any integer, so IsChannelFault filters it
// before the result of MeaningOf is dereferenced.
const char* FaultMeaning(std::int32_t fault) {
  if (fault == 0) return "healthy";
  if (!oravex::IsChannelFault(fault)) return "not a known code";
  return oravex::MeaningOf(fault)->summary;
}

// A base with or without a trailing separator gives the same path. An empty name leaves the path
// ending in a separator, which MissingPart relies on and cuts off.
std::u16string ChannelFile(const std::u16string& base,
                           const std::u16string& channel,
                           std::u16string_view name) {
  std::u16string path = base;
  if (!path.empty() && path.back() != oravex::kPathSeparator) {
    path += oravex::kPathSeparator;
  }
  path += oravex::ChannelDirName(channel);
  path += oravex::kPathSeparator;
  path += name;
  return path;
}

// PrintStatusJson puts these names between quotes unescaped, so they must contain no quote or
// backslash.
const char* HealthName(Health health) {
  switch (health) {
    case Health::kHealthy: return "healthy";
    case Health::kWarning: return "warning";
    case Health::kIdle: return "idle";
    case Health::kStopped: return "stopped";
    case Health::kMissing: return "missing";
  }
  return "";
}

// The help text of status lists these codes for scripts; a change here has to be made there too.
int StatusExitCode(Health health) {
  // 3 stays the usage error's, as it was before idle and missing had codes.
  switch (health) {
    case Health::kHealthy: return 0;
    case Health::kStopped: return 1;
    case Health::kWarning: return 2;
    case Health::kMissing: return 4;
    case Health::kIdle: return 5;
  }
  return 3;
}

namespace {

// With the 20 ms pause below, ReadLog waits at most about 200 ms for a partial record to be
// completed.
constexpr int kTornTailLooks = 10;
// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochStamp = 116444736000000000;
constexpr auto kTornTailPause = std::chrono::milliseconds(20);

void Find(ChannelStatus* status, Health health, std::string finding) {
  // The more serious finding decides (the order of Health).
  if (health > status->health) status->health = health;
  // A finding is kept even when it does not raise the health, so a stopped channel still lists its
  // warnings.
  status->findings.push_back(std::move(finding));
}

// Replaces size, record count and tail together, so that the three always describe the same file
// size.
void MeasureLog(const LogFile& log, ChannelStatus* status) {
  status->log_size = log.size();
  const oravex::LogSize measured =
      oravex::MeasureLogSize(oravex::kEventLogShape, log.size());
  status->log_records = measured.whole_records;
  status->log_tail_bytes = measured.tail_bytes;
}

void ReadLog(ChannelStatus* status) {
  LogFile log;
  if (!log.Open(status->log_path)) {
    status->log_reason = log.reason();
    return;
  }
  status->log_readable = true;
  MeasureLog(log, status);
  // A host's append is one write, so a part of a record at the end is
  // usually that write seen half done; only one that stays is torn.
  for (int look = 0; look < kTornTailLooks && status->log_tail_bytes != 0;
       ++look) {
    std::this_thread::sleep_for(kTornTailPause);
    // If the size can no longer be read, the last measurement stands and the log still counts as
    // readable.
    if (!log.RefreshSize()) break;
    MeasureLog(log, status);
  }
  status->last_write_known = log.LastWriteTime(&status->last_write_unix);
}

// Which of base, channel directory and log is not there, if one is not.
std::string MissingPart(const std::u16string& base,
                        const std::u16string& channel,
                        const ChannelStatus& status) {
  // Checked from the outside in, so the message names the outermost part that is absent. Any other
  // trouble with a path yields no text here and surfaces when the log is opened.
  std::string reason;
  if (KindOfPath(base, &reason) == PathKind::kMissing) {
    return "no base directory " + PrintableUtf8(base);
  }
  const std::u16string dir = ChannelFile(base, channel, u"");
  if (KindOfPath(dir.substr(0, dir.size() - 1), &reason) ==
      PathKind::kMissing) {
    return "no channel " + PrintableUtf8(channel) + " under " + PrintableUtf8(base);
  }
  if (KindOfPath(status.log_path, &reason) == PathKind::kMissing) {
    return "the channel has no " + PrintableUtf8(oravex::kEventLogName) +
           " yet: no host has opened it";
  }
  return "";
}

// Only kOk gets past the switch; the region is dereferenced below, and ReadChannelStatus fills it
// for that status alone.
void JudgeRegion(const StatusLimits& limits, ChannelStatus* status) {
  switch (status->region_status) {
    case RegionStatus::kOk:
      break;
    case RegionStatus::kNotFound:
      Find(status, Health::kIdle, "no host has the channel open");
      return;
    case RegionStatus::kTooSmall:
      Find(status, Health::kMissing,
           "the channel's shared object is not a whole region");
      return;
    case RegionStatus::kFailed:
      Find(status, Health::kMissing,
           "the region cannot be read: " + status->region_reason);
      return;
  }
  const oravex::ChannelState& region = *status->region;
  // A capacity fault gets the "renew" advice only if the log, as measured, is full as well;
  // otherwise the general text applies.
  const bool full = status->log_records >= oravex::kMaxLogRecords;
  if (region.fault != 0) {
    Find(status, Health::kStopped,
         "fault " + std::to_string(region.fault) + " (" +
             FaultMeaning(region.fault) +
             (region.fault == oravex::kCapacity && full
                  ? "): the log is full; every append fails with -2 for "
                    "good, reopened or not; 'oxlog renew' starts a new log"
                  : "): every call fails until all hosts close the "
                    "channel"));
  } else if (region.signature != oravex::kChannelSignature) {
    Find(status, Health::kWarning, "the region is not initialised yet");
  }
  for (int side = 1; side <= 2; ++side) {
    const std::int64_t lag = status->Lag(side);
    // The limit itself already warns: with a limit of 100, a lag of 99 passes and 100 is reported.
    if (lag >= limits.max_lag) {
      Find(status, Health::kWarning,
           "side " + std::to_string(side) + " lags " + std::to_string(lag) +
               " behind (warning at " + std::to_string(limits.max_lag) +
               "; publishing stops at " +
               std::to_string(oravex::kRingSlots) + ")");
    }
  }
}

void JudgeLog(const StatusLimits& limits, ChannelStatus* status) {
  if (!status->log_readable) {
    Find(status, Health::kMissing,
         "the log cannot be read: " + status->log_reason);
    return;
  }
  if (!status->log_damage.empty()) {
    Find(status, Health::kStopped,
         "the log is invalid (" + status->log_damage +
             "): every open fails with -3 until it is mended ('oxlog "
             "mend')");
  }
  if (status->log_size < oravex::kLogHeaderSize) {
    // An idle log may already carry a damage text, reported above; this test keeps a short file
    // from being reported twice.
    if (status->log_damage.empty()) {
      Find(status, Health::kStopped, "the log has no whole header");
    }
    return;
  }
  // Cross-multiplied to stay in integers without rounding. With a capacity of 1000 and a limit of
  // 80, 799 records give 79900 < 80000 and pass, while 800 warn.
  if (status->log_records * 100 >=
      limits.max_fill_percent * oravex::kMaxLogRecords) {
    Find(status, Health::kWarning,
         "the log holds " + std::to_string(status->log_records) + " of " +
             std::to_string(oravex::kMaxLogRecords) + " records (warning at " +
             std::to_string(limits.max_fill_percent) +
             "%); a full log stops the channel with -2 for good: let both "
             "sides acknowledge everything, close them and run 'oxlog "
             "renew'");
  }
  if (status->log_tail_bytes != 0 && status->log_damage.empty()) {
    Find(status, Health::kWarning,
         "the log ends " + std::to_string(status->log_tail_bytes) +
             " bytes into a record: a write in progress, or a torn record "
             "that stops the channel with -3");
  }
}

// With no host, the log is judged as the next OX_Init would replay it.
void ReplayIdleLog(ChannelStatus* status) {
  CheckReport check = CheckLog(status->log_path, {});
  if (!check.readable) {
    // Takes back what ReadLog recorded, so that JudgeLog reports the log as unreadable instead of
    // judging its size.
    status->log_readable = false;
    status->log_reason = check.reason;
    return;
  }
  // A file of another kind returns before its state is taken over, so no figures are shown from
  // it.
  if (check.kind != LogKind::kEvent && check.size != 0) {
    status->log_damage = "not an event log: " + check.rule;
    return;
  }
  if (!check.valid && check.size != 0) {
    status->log_damage =
        check.bad_record > 0
            ? "record " + std::to_string(check.bad_record) + ": " + check.rule
            : check.rule;
  }
  status->replayed = std::move(check.state);
}

// Finds the growth rate in one of two ways: from records added during a sample, or as the average
// from the log's stamp to its last write. 50 records in a 2 s sample give 25 per second, and with
// 1000 left the log is full in 40 s.
void MeasureRate(const std::int64_t log_stamp, std::int64_t records_before,
                 std::chrono::steady_clock::time_point sampled_from,
                 std::int64_t sample_ms, ChannelStatus* status) {
  FillRate& rate = status->rate;
  const std::int64_t left = oravex::kMaxLogRecords - status->log_records;
  if (sample_ms > 0) {
    // The time really elapsed is used, not sample_ms, because a sleep may last longer than asked.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                      sampled_from)
            .count();
    rate.sampled = true;
    rate.seconds_measured = seconds;
    rate.records_per_second =
        seconds > 0 ? (status->log_records - records_before) / seconds : 0;
  } else {
    if (!status->last_write_known || log_stamp <= 0) return;
    // The stamp counts 100-ns units, hence 1e7 per second. A stamp 50000000 past the epoch is Unix
    // second 5; with a last write at 105, 300 records over 100 s make 3 per second.
    const double seconds =
        static_cast<double>(status->last_write_unix) -
        static_cast<double>(log_stamp - kUnixEpochStamp) / 1e7;
    rate.seconds_measured = seconds > 0 ? seconds : 0;
    // Below one second the quotient would be meaningless, so the rate is given as 0.
    rate.records_per_second =
        seconds >= 1 ? static_cast<double>(status->log_records) / seconds : 0;
  }
  rate.known = true;
  // -1 means that the log is not growing; RateText and RateJson test for a negative value. A log
  // at or past capacity gives 0 seconds when the rate is positive.
  rate.seconds_to_full = rate.records_per_second > 0
                             ? static_cast<double>(left > 0 ? left : 0) /
                                   rate.records_per_second
                             : -1;
}

}  // namespace

ChannelStatus ReadChannelStatus(const std::u16string& base,
                                const std::u16string& channel,
                                const StatusLimits& limits,
                                std::int64_t sample_ms) {
  ChannelStatus status;
  status.log_path = ChannelFile(base, channel, oravex::kEventLogName);
  const std::string missing = MissingPart(base, channel, status);
  if (!missing.empty()) {
    status.log_reason = missing;
    Find(&status, Health::kMissing, missing);
    return status;
  }
  RegionView view;
  status.region_status = view.Open(channel);
  status.region_reason = view.reason();
  if (status.region_status == RegionStatus::kOk &&
      !RegionHasUsers(channel)) {
    // Left by hosts that were killed: the next open makes it afresh.
    status.region_status = RegionStatus::kNotFound;
  }
  if (status.region_status == RegionStatus::kOk) {
    // Hosts may go on writing to the mapping, so judging and printing both work from this one
    // copy.
    status.region = std::make_unique<oravex::ChannelState>();
    std::memcpy(status.region.get(), view.state(), sizeof *status.region);
  }
  ReadLog(&status);
  const std::int64_t records_before = status.log_records;
  const auto sampled_from = std::chrono::steady_clock::now();
  if (status.log_readable && !status.region) ReplayIdleLog(&status);
  status.ready[1] = ProbeMarker(
      ChannelFile(base, channel, oravex::SideFileName(1, oravex::kReadySuffix)));
  status.ready[2] = ProbeMarker(
      ChannelFile(base, channel, oravex::SideFileName(2, oravex::kReadySuffix)));
  // Without a region no host is there to append, so the wait is skipped and MeasureRate is given
  // 0, which selects the average.
  if (sample_ms > 0 && status.region) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sample_ms));
    LogFile log;
    if (log.Open(status.log_path)) MeasureLog(log, &status);
  }
  const oravex::ChannelState* figures = status.figures();
  MeasureRate(figures ? figures->log_stamp : 0, records_before, sampled_from,
              status.region ? sample_ms : 0, &status);
  JudgeRegion(limits, &status);
  JudgeLog(limits, &status);
  return status;
}

}  // namespace oxlog
