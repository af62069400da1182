/*
 * Builds one ChannelStatus from three sources read at separate moments: a copy of the shared
 * region, the log file's size and age, and each side's ready marker. ReadChannelStatus gathers
 * these first, and Judge then weighs them against the caller's limits to produce findings and an
 * overall health. A source that cannot be read is recorded in the status and reported as a
 * finding, so the caller gets a result even when no host is running.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "channel/channel_names.h"
#include "channel/log_format.h"
#include "common/result_codes.h"
#include "live_channel.h"
#include "log_file.h"
#include "platform/platform.h"

namespace oxlog {

// The name becomes part of a path in ChannelFile, so separators and dots are refused along with
// everything outside ASCII.
bool ChannelNameIsValid(const std::u16string& channel) {
  if (channel.empty() || channel.size() > 32) return false;
  for (char16_t unit : channel) {
    const bool ok = (unit >= u'A' && unit <= u'Z') ||
                    (unit >= u'a' && unit <= u'z') ||
                    (unit >= u'0' && unit <= u'9') || unit == u'-' ||
                    unit == u'_';
    if (!ok) return false;
  }
  return true;
}

// The fault is read from shared memory and may hold any number, hence the text after the switch.
const char* FaultMeaning(std::int32_t fault) {
  switch (fault) {
    case 0: return "healthy";
    case -1: return "input/output failure";
    case -2: return "capacity exhausted";
    case -3: return "inconsistency";
    case -4: return "mutex not obtained or abandoned";
    case -5: return "busy";
    case -6: return "identity conflict";
  }
  return "not a known code";
}

std::u16string ChannelFile(const std::u16string& base,
                           const std::u16string& channel,
                           std::u16string_view name) {
  std::u16string path = base;
  // A base that already ends in a separator gets no second one, and an empty base gives a path
  // relative to the current directory.
  if (!path.empty() && path.back() != oravex::kPathSeparator) {
    path += oravex::kPathSeparator;
  }
  path += oravex::ChannelDirName(channel);
  path += oravex::kPathSeparator;
  path += name;
  return path;
}

namespace {

// Ten looks 20 ms apart: a partial record delays the status by about 200 ms at most.
constexpr int kTornTailLooks = 10;
constexpr auto kTornTailPause = std::chrono::milliseconds(20);

// A warning never lowers a stopped health, but its text is still kept. Findings stay in the order
// they were made.
void Find(ChannelStatus* status, Health health, std::string finding) {
  // A stopped channel outranks any warning.
  if (health == Health::kStopped || status->health == Health::kHealthy) {
    status->health = health;
  }
  status->findings.push_back(std::move(finding));
}

void MeasureLog(const LogFile& log, ChannelStatus* status) {
  status->log_size = log.size();
  if (log.size() >= oravex::kLogHeaderSize) {
    // With two whole records and 40 bytes more after the header, this gives 2 records and a tail
    // of 40.
    const std::int64_t body = log.size() - oravex::kLogHeaderSize;
    status->log_records = body / oravex::kLogRecordSize;
    status->log_tail_bytes = body % oravex::kLogRecordSize;
  }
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
    // If the size cannot be read again, the last measurement stands and the log still counts as
    // readable.
    if (!log.RefreshSize()) break;
    MeasureLog(log, status);
  }
  status->last_write_known = log.LastWriteTime(&status->last_write_unix);
}

// The region is judged before the log, so without a region the first finding is the reason for
// that; PrintStatusText relies on this order.
void Judge(const StatusLimits& limits, ChannelStatus* status) {
  switch (status->region_status) {
    case RegionStatus::kOk:
      break;
    case RegionStatus::kNotFound:
      Find(status, Health::kStopped, "no host has the channel open");
      break;
    case RegionStatus::kTooSmall:
      Find(status, Health::kStopped,
           "the channel's shared object is not a whole region");
      break;
    case RegionStatus::kFailed:
      Find(status, Health::kStopped,
           "the region cannot be read: " + status->region_reason);
      break;
  }
  if (status->region) {
    const oravex::ChannelState& region = *status->region;
    const bool full = status->log_records >= oravex::kMaxLogRecords;
    // The fault is tested before the signature, so a faulted region is not reported as merely
    // uninitialised.
    if (region.fault != 0) {
      Find(status, Health::kStopped,
           "fault " + std::to_string(region.fault) + " (" +
               FaultMeaning(region.fault) +
               (region.fault == oravex::kCapacity && full
                    ? "): the log is full; every append fails with -2 for "
                      "good, reopened or not"
                    : "): every call fails until all hosts close the "
                      "channel"));
    } else if (region.signature != oravex::kChannelSignature) {
      Find(status, Health::kWarning, "the region is not initialised yet");
    }
    for (int side = 1; side <= 2; ++side) {
      const std::int64_t lag = status->Lag(side);
      if (lag >= limits.max_lag) {
        Find(status, Health::kWarning,
             "side " + std::to_string(side) + " lags " + std::to_string(lag) +
                 " behind (warning at " + std::to_string(limits.max_lag) +
                 "; publishing stops at " +
                 std::to_string(oravex::kRingSlots) + ")");
      }
    }
  }
  if (!status->log_readable) {
    Find(status, Health::kStopped,
         "the log cannot be read: " + status->log_reason);
    return;
  }
  if (status->log_size < oravex::kLogHeaderSize) {
    Find(status, Health::kStopped, "the log has no whole header");
    return;
  }
  // Multiplying both sides avoids a rounded percentage: at a limit of 80 and a capacity of 1000,
  // 799 records pass and 800 warn. A limit of 0 warns even on an empty log.
  if (status->log_records * 100 >=
      limits.max_fill_percent * oravex::kMaxLogRecords) {
    Find(status, Health::kWarning,
         "the log holds " + std::to_string(status->log_records) +
             " of " + std::to_string(oravex::kMaxLogRecords) +
             " records (warning at " +
             std::to_string(limits.max_fill_percent) +
             "%); a full log stops the channel with -2 for good");
  }
  if (status->log_tail_bytes != 0) {
    Find(status, Health::kWarning,
         "the log ends " + std::to_string(status->log_tail_bytes) +
             " bytes into a record: a write in progress, or a torn record "
             "that stops the channel with -3");
  }
}

}  // namespace

ChannelStatus ReadChannelStatus(const std::u16string& base,
                                const std::u16string& channel,
                                const StatusLimits& limits) {
  ChannelStatus status;
  status.log_path = ChannelFile(base, channel, oravex::kEventLogName);
  RegionView view;
  status.region_status = view.Open(channel);
  status.region_reason = view.reason();
  // The view is local to this function, so the result takes its own copy of the region. The log is
  // read afterwards and may already hold records that this copy does not count.
  if (status.region_status == RegionStatus::kOk) {
    status.region = std::make_unique<oravex::ChannelState>();
    std::memcpy(status.region.get(), view.state(), sizeof *status.region);
  }
  ReadLog(&status);
  status.ready[1] = ProbeMarker(
      ChannelFile(base, channel, oravex::SideFileName(1, oravex::kReadySuffix)));
  status.ready[2] = ProbeMarker(
      ChannelFile(base, channel, oravex::SideFileName(2, oravex::kReadySuffix)));
  Judge(limits, &status);
  return status;
}

}  // namespace oxlog
