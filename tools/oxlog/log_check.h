// The checks behind `oxlog verify`, `stats` and `mend`: a log is judged by
// the library's own header checks, apply step and replay (CheckLogHeader,
// InitialiseRegion, ApplyRecord, MeasureLogSize, CheckReservationHeader,
// ApplyReservationRecords), and its rule is the library's verdict name, so
// the tool and a replay inside the library always agree on where a log
// goes bad and why.
#ifndef ORAVEX_TOOLS_OXLOG_LOG_CHECK_H_
#define ORAVEX_TOOLS_OXLOG_LOG_CHECK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "channel/region_layout.h"
#include "common/log_size.h"
#include "reservation/reservation_format.h"

namespace oxlog {

enum class LogKind : std::int32_t {
  kUnknown,      // no signature of ours in the first bytes
  kEvent,        // events.wal
  kReservation,  // MagicReservations\<account_hex>.wal
};

const char* KindName(LogKind kind);

class LogFile;

// The kind of an open log by its first bytes. A file shorter than a
// signature is matched on the bytes it has, so that a torn header is still
// reported as the kind it was meant to be.
LogKind ReadKind(LogFile& file);

// Called every so often while records are checked; `done` of `total`.
struct Progress {
  void (*report)(void* context, std::int64_t done, std::int64_t total) =
      nullptr;
  void* context = nullptr;
};

// Counts gathered over the valid records.
struct Tally {
  std::int64_t by_kind_and_side[4][3] = {};  // [kind][side], event logs
  std::int64_t reservations = 0;
  std::int32_t lowest_magic = 0;
  std::int32_t highest_magic = 0;
};

struct CheckReport {
  bool readable = false;     // false: the file could not be opened or read
  std::string reason;        // why not, in the system's words
  LogKind kind = LogKind::kUnknown;
  std::int64_t size = 0;
  std::int64_t header_size = 0;  // the kind's, once it is known
  std::int64_t record_size = 0;
  bool valid = false;
  bool header_valid = false;
  // The records were judged under the reservation header the format
  // fixes, in place of the file's own invalid one (CheckWithNewHeader);
  // `header_rule` says what was wrong with the file's.
  bool header_restored = false;
  std::string header_rule;
  // Whole records that pass every rule, from the first on.
  std::int64_t valid_records = 0;
  // When invalid: the first offending record (number from 1; 0 when the
  // header itself or the file's size before any record is at fault), where
  // it starts, and the rule it breaks.
  std::int64_t bad_record = 0;
  std::int64_t bad_offset = 0;
  std::string rule;  // a verdict's name, or the size rule broken
  // Event logs: the region that replaying the valid records builds.
  std::unique_ptr<oravex::ChannelState> state;
  Tally tally;

  // Bytes of the longest valid prefix: the header and the valid records.
  std::int64_t ValidPrefixBytes() const {
    return header_valid ? header_size + record_size * valid_records : 0;
  }
};

// Reads and judges the whole file at `path`.
CheckReport CheckLog(const std::u16string& path, const Progress& progress);

// Judges the file at `path` as a reservation log whose header is the one
// the format fixes, whatever its first 16 bytes hold. A reservation
// header has no field of its own, so a damaged one can be written anew
// without losing anything; the records are judged as CheckLog would.
CheckReport CheckWithNewHeader(const std::u16string& path,
                               const Progress& progress);

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_LOG_CHECK_H_
