// `oxlog renew`: a channel whose log nears its 1,000,000 records starts a
// new log that holds the old one's two Registration records, so that each
// side's OX_Init re-attaches with its identity and copy settings, and the
// old log stays on disk under a name that gives its stamp.
//
// It works only on a quiet channel: it holds both sides' leases as
// OX_Init takes them for as long as it works, refuses while any process
// uses the channel's region, and refuses a log that fails its checks or
// holds a publication that a side has not acknowledged.
#ifndef ORAVEX_TOOLS_OXLOG_RENEW_H_
#define ORAVEX_TOOLS_OXLOG_RENEW_H_

#include <cstdint>
#include <string>
#include <vector>

#include "log_swap.h"

namespace oxlog {

enum class RenewStatus : std::int32_t {
  kRenewed,
  kRefused,  // a precondition does not hold; nothing was changed
  kMissing,  // no channel directory or no events.wal
  kFailed,   // a system call failed; see `archived` for where things stand
};

// What a side still has to acknowledge before the log can be renewed.
struct PendingAcks {
  int side = 0;
  std::int64_t first = 0;  // pub_seq range
  std::int64_t last = 0;
  std::int64_t from_side[3] = {0, 0, 0};  // the range's items by publisher
};

struct RenewReport {
  RenewStatus status = RenewStatus::kFailed;
  std::vector<std::string> reasons;  // why refused or failed
  std::vector<PendingAcks> pending;
  std::u16string log_path;
  std::u16string archive_path;  // the old log's second name
  std::int64_t old_stamp = 0;
  std::int64_t new_stamp = 0;
  std::int64_t old_records = 0;
  std::int64_t last_pub_seq = 0;
  int registrations = 0;  // carried into the new log
  // kFailed: the archive name was made (the old log is under it too).
  bool archived = false;
};

// The archive name of the log with stamp `stamp` in `channel_dir`.
std::u16string ArchiveName(const std::u16string& channel_dir,
                           std::int64_t stamp);

// Renews the log of `channel` under `base`.
RenewReport RenewLog(const std::u16string& base, const std::u16string& channel,
                     const SwapSteps& steps = NativeSwapSteps());

// The new log's bytes: a header with `new_stamp` and one Registration per
// registered identity (`identity[side]`, empty: none), numbered from 1.
std::string NewLogBytes(std::int64_t new_stamp,
                        const std::u16string identity[3]);

// Where the swap got to, for a caller that has to say so.
struct SwapPaths {
  std::u16string folder;
  std::u16string log;      // events.wal
  std::u16string archive;  // the old log's second name
  std::u16string staging;  // the new log, whole, before it takes the name
};

// Writes `bytes` whole under paths.staging (through the platform layer,
// flushed, placed without replacing anything), gives the old log its
// archive name unless `archive_made`, flushes the folder, renames the new
// log over events.wal and flushes the folder again. A crash at any point
// leaves events.wal holding the old log or the new one, and the archive
// name present whenever the new one is in place.
bool SwapInLog(const SwapPaths& paths, const std::string& bytes,
               bool archive_made, const SwapSteps& steps, RenewReport* report);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_RENEW_H_
