/*
 * Judges whether a log file is sound by replaying it through the library's own record rules, and
 * leaves the finding in a CheckReport. CheckLog detects the kind and picks the event or the
 * reservation check; CheckWithNewHeader goes straight to the latter. Both checks test for a torn
 * header, then the header's fields, then the records block by block, and last the other size
 * rules, so a bad record is reported ahead of a torn tail. The report is filled along the way, so
 * its count of valid records stands when a later record fails.
 */
#include "log_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channel/apply_record.h"
#include "channel/log_format.h"
#include "log_file.h"
#include "output.h"
#include "reservation/reservation_format.h"
#include "reservation/reservation_index.h"
#include "reservation/reservation_replay.h"

namespace oxlog {
namespace {

using oravex::ChannelState;
using oravex::LogHeader;
using oravex::LogRecord;

// Records are read in blocks of at most this many, so the read buffer does not grow with the log.
// 1000 event records are read as 487, 487 and 26.
constexpr std::int64_t kEventBlockRecords = 487;         // about 1 MiB
constexpr std::int64_t kReservationBlockRecords = 13107;  // about 1 MiB

// Both logs start with a signature of this many bytes.
constexpr std::uint32_t kSignatureBytes = sizeof oravex::kChannelSignature;
static_assert(sizeof oravex::kReservationSignature == kSignatureBytes,
              "signatures of one size");

// Takes up to two integers, both printed with %lld; a format that uses fewer ignores the rest.
// Text beyond 159 characters is cut off.
std::string Format(const char* format, long long a = 0, long long b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Compares only the bytes that are there, so a file cut off inside its signature still gets a kind
// and can be reported as a torn header. Three bytes equal to the first three of the event
// signature make an event log. That signature is tried first, so it wins if a short prefix fits
// both.
LogKind DetectKind(const unsigned char* bytes, std::uint32_t count) {
  std::uint64_t event = oravex::kChannelSignature;
  std::uint64_t reservation = oravex::kReservationSignature;
  std::uint32_t n = std::min<std::uint32_t>(count, kSignatureBytes);
  // memcmp over zero bytes reports equality, so without this test an empty prefix would pass for
  // an event log.
  if (n == 0) return LogKind::kUnknown;
  if (std::memcmp(bytes, &event, n) == 0) return LogKind::kEvent;
  if (std::memcmp(bytes, &reservation, n) == 0) return LogKind::kReservation;
  return LogKind::kUnknown;
}

// A report holds one finding, and a later call replaces it. Record 0 stands for the header or the
// whole file, as records count from 1.
void Fail(CheckReport* report, std::int64_t record, std::int64_t offset,
          std::string rule) {
  report->valid = false;
  report->bad_record = record;
  report->bad_offset = offset;
  report->rule = std::move(rule);
}

// Fails `report` on the size rule that `measured` breaks; false when it
// breaks none.
bool BreaksSizeRule(const oravex::LogShape& shape,
                    const oravex::LogSize& measured, CheckReport* report) {
  switch (measured.rule) {
    case oravex::LogSizeRule::kWhole:
      return false;
    case oravex::LogSizeRule::kTornHeader:
      Fail(report, 0, 0,
           Format("torn header: %lld of %lld bytes", report->size,
                  shape.header_size));
      break;
    case oravex::LogSizeRule::kTooManyRecords:
      Fail(report, shape.max_records + 1,
           shape.RecordOffset(shape.max_records + 1),
           "more than " + Grouped(shape.max_records) + " records");
      break;
    case oravex::LogSizeRule::kTornRecord:
      // The torn record is the one after the last whole one: with 5 whole records and some bytes
      // behind them, record 6 is named, at the offset where it starts.
      Fail(report, measured.whole_records + 1,
           shape.RecordOffset(measured.whole_records + 1),
           Format("torn record: %lld of %lld bytes", measured.tail_bytes,
                  shape.record_size));
      break;
  }
  return true;
}

// Where in the header the field stands that a header verdict tests.
std::int64_t HeaderFieldOffset(oravex::ReservationVerdict verdict) {
  switch (verdict) {
    case oravex::ReservationVerdict::kBadFormatVersion:
      return offsetof(oravex::ReservationHeader, format_version);
    case oravex::ReservationVerdict::kBadRecordSize:
      return offsetof(oravex::ReservationHeader, record_size);
    default:
      return offsetof(oravex::ReservationHeader, signature);
  }
}

// Ask only about a verdict other than kValid: the default gives the signature's offset for that
// one too.
std::int64_t HeaderFieldOffset(oravex::EventLogVerdict verdict) {
  switch (verdict) {
    case oravex::EventLogVerdict::kBadFormatVersion:
      return offsetof(LogHeader, format_version);
    case oravex::EventLogVerdict::kBadHeaderSize:
      return offsetof(LogHeader, header_size);
    case oravex::EventLogVerdict::kBadLogStamp:
      return offsetof(LogHeader, log_stamp);
    default:
      return offsetof(LogHeader, signature);
  }
}

void CheckEventLog(LogFile& file, const Progress& progress,
                   CheckReport* report) {
  report->header_size = oravex::kLogHeaderSize;
  report->record_size = oravex::kLogRecordSize;
  const oravex::LogSize measured =
      oravex::MeasureLogSize(oravex::kEventLogShape, report->size);
  if (measured.rule == oravex::LogSizeRule::kTornHeader) {
    BreaksSizeRule(oravex::kEventLogShape, measured, report);
    return;
  }
  LogHeader header;
  if (file.ReadAt(0, &header, sizeof header) != sizeof header) {
    report->readable = false;
    report->reason = file.reason();
    return;
  }
  const oravex::EventLogVerdict header_verdict = oravex::CheckLogHeader(header);
  if (header_verdict != oravex::EventLogVerdict::kValid) {
    Fail(report, 0, HeaderFieldOffset(header_verdict),
         oravex::VerdictName(header_verdict));
    return;
  }
  report->header_valid = true;

  // The region a first transaction would build from this header.
  report->state = std::make_unique<ChannelState>();
  // The report owns the state, so what the accepted records built outlives this call, also when a
  // later record is refused.
  ChannelState& state = *report->state;
  oravex::InitialiseRegion(state, header);

  const std::int64_t whole = measured.whole_records;
  // Records beyond the format's limit are not replayed; BreaksSizeRule reports them after the
  // loop.
  const std::int64_t replayable = std::min(whole, oravex::kMaxLogRecords);
  std::vector<LogRecord> block(
      static_cast<std::size_t>(std::min(replayable, kEventBlockRecords)));
  std::int64_t next = 1;
  while (next <= replayable) {
    // next counts from 1, hence the + 1: with 1000 records and next at 975, 26 are left for the
    // last block.
    const std::int64_t want =
        std::min<std::int64_t>(replayable - next + 1, block.size());
    const auto bytes =
        static_cast<std::uint32_t>(want * oravex::kLogRecordSize);
    // A short read counts as a failure to read, not as damage, because the measured size promised
    // these bytes.
    if (file.ReadAt(oravex::RecordOffset(next), block.data(), bytes) !=
        bytes) {
      report->readable = false;
      report->reason = file.reason();
      return;
    }
    for (std::int64_t i = 0; i < want; ++i, ++next) {
      const LogRecord& record = block[static_cast<std::size_t>(i)];
      const std::uint64_t checksum = oravex::RecordChecksum(record);
      // Each record is judged against the state its predecessors left, so records must be applied
      // in file order and without gaps.
      const oravex::EventLogVerdict verdict =
          oravex::ApplyRecord(state, record, checksum);
      if (verdict != oravex::EventLogVerdict::kValid) {
        Fail(report, next, oravex::RecordOffset(next),
             oravex::VerdictName(verdict));
        return;
      }
      ++report->valid_records;
      // Counted only once ApplyRecord has accepted the record, so the kind and side of a refused
      // one are never used as indices.
      ++report->tally.by_kind_and_side[record.kind][record.side];
    }
    if (progress.report) progress.report(progress.context, next - 1, whole);
  }
  if (BreaksSizeRule(oravex::kEventLogShape, measured, report)) return;
  report->valid = true;
}

// The header that the records are judged under: the file's own, or, with
// `new_header`, the one the format fixes in place of an invalid one. False
// when there is none; the report says why. *verdict is the file's header's.
bool JudgeReservationHeader(LogFile& file, bool new_header,
                            CheckReport* report,
                            oravex::ReservationHeader* header,
                            oravex::ReservationVerdict* verdict) {
  const std::uint32_t got = file.ReadAt(0, header, sizeof *header);
  if (got != sizeof *header) {
    report->readable = false;
    report->reason = file.reason();
    return false;
  }
  *verdict = oravex::CheckReservationHeader(header, got);
  if (*verdict == oravex::ReservationVerdict::kValid) return true;
  if (!new_header) {
    Fail(report, 0, HeaderFieldOffset(*verdict), oravex::VerdictName(*verdict));
    return false;
  }
  // The header is replaced in memory only. The broken rule is kept because CheckReservationLog
  // fails the report with it after the records have been judged.
  report->header_restored = true;
  report->header_rule = oravex::VerdictName(*verdict);
  *header = oravex::MakeReservationHeader();
  return true;
}

void TallyReservations(const oravex::ReservationRecord* records,
                       std::int64_t count, Tally* tally) {
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int32_t magic = records[i].magic_number;
    // The first record sets both bounds, whatever they held before: magic numbers 7, 3 and 9 give
    // 3 and 9. The tally carries on from block to block.
    if (tally->reservations == 0 || magic < tally->lowest_magic) {
      tally->lowest_magic = magic;
    }
    if (tally->reservations == 0 || magic > tally->highest_magic) {
      tally->highest_magic = magic;
    }
    ++tally->reservations;
  }
}

// Judges the first `whole` records by the library's replay, a block of the
// bytes read at a time; false when one breaks a rule or a read fails, which
// the report then says.
bool ReplayReservations(LogFile& file, const Progress& progress,
                        const oravex::ReservationHeader& header,
                        std::int64_t whole, CheckReport* report) {
  const std::int64_t replayable =
      std::min(whole, oravex::kMaxReservationRecords);
  oravex::ReservationIndex index;
  // applied_end is a byte offset. It starts just behind the header, and how far it has moved tells
  // the loop how many records were accepted.
  index.applied_end = oravex::kReservationHeaderSize;
  index.header = header;
  index.Reserve(static_cast<std::size_t>(replayable));
  std::vector<oravex::ReservationRecord> block(static_cast<std::size_t>(
      std::min(replayable, kReservationBlockRecords)));
  std::int64_t next = 1;
  while (next <= replayable) {
    const std::int64_t want =
        std::min<std::int64_t>(replayable - next + 1, block.size());
    const auto bytes =
        static_cast<std::uint32_t>(want * oravex::kReservationRecordSize);
    if (file.ReadAt(oravex::kReservationLogShape.RecordOffset(next),
                    block.data(), bytes) != bytes) {
      report->readable = false;
      report->reason = file.reason();
      return false;
    }
    const oravex::ReservationVerdict verdict =
        oravex::ApplyReservationRecords(&index, block.data(), want, bytes);
    // applied_end covers all blocks so far, so the records already counted are subtracted. If it
    // stands 20000 records past the header and 13107 were counted, this block added 6893. Where a
    // record is refused, those accepted before it in the block still count, and next then lands on
    // the refused one.
    const std::int64_t applied =
        (index.applied_end - oravex::kReservationHeaderSize) /
            oravex::kReservationRecordSize -
        report->valid_records;
    TallyReservations(block.data(), applied, &report->tally);
    report->valid_records += applied;
    next += applied;
    if (verdict != oravex::ReservationVerdict::kValid) {
      Fail(report, next, oravex::kReservationLogShape.RecordOffset(next),
           oravex::VerdictName(verdict));
      return false;
    }
    if (progress.report) progress.report(progress.context, next - 1, whole);
  }
  return true;
}

// new_header lets the check go on past a header with wrong fields, but not past a torn one, which
// is refused before the header is read.
void CheckReservationLog(LogFile& file, const Progress& progress,
                         bool new_header, CheckReport* report) {
  report->header_size = oravex::kReservationHeaderSize;
  report->record_size = oravex::kReservationRecordSize;
  const oravex::LogSize measured =
      oravex::MeasureLogSize(oravex::kReservationLogShape, report->size);
  if (measured.rule == oravex::LogSizeRule::kTornHeader) {
    BreaksSizeRule(oravex::kReservationLogShape, measured, report);
    return;
  }
  oravex::ReservationHeader header;
  oravex::ReservationVerdict header_verdict;
  if (!JudgeReservationHeader(file, new_header, report, &header,
                              &header_verdict)) {
    return;
  }
  report->header_valid = true;
  // The size rule is tried only after a clean replay; otherwise its finding would overwrite the
  // record that failed.
  if (!ReplayReservations(file, progress, header, measured.whole_records,
                          report) ||
      BreaksSizeRule(oravex::kReservationLogShape, measured, report)) {
    return;
  }
  // The registry's own size rule has the last word.
  std::int64_t records = 0;
  if (oravex::CheckReservationLogSize(report->size, &records) !=
      oravex::LogSizeVerdict::kValid) {
    Fail(report, 0, 0, "file size is not a header and whole records");
    return;
  }
  report->valid = true;
  // A file whose header had to be written anew is not valid as it is.
  if (report->header_restored) {
    // Takes back the true just set. header_valid and the record counts stay, so the report still
    // shows that the records hold under a new header.
    Fail(report, 0, HeaderFieldOffset(header_verdict), report->header_rule);
  }
}

// Opens `path` and fills in what every check starts from; false when
// there is nothing more to judge.
bool StartCheck(const std::u16string& path, LogFile& file,
                CheckReport* report) {
  if (!file.Open(path)) {
    report->reason = file.reason();
    return false;
  }
  report->readable = true;
  report->size = file.size();
  // An empty file is readable but breaks a rule, whereas a file that cannot be opened gets only a
  // reason.
  if (report->size == 0) {
    Fail(report, 0, 0, "the file is empty: no header");
    return false;
  }
  return true;
}

}  // namespace

const char* KindName(LogKind kind) {
  switch (kind) {
    case LogKind::kEvent: return "event log";
    case LogKind::kReservation: return "reservation log";
    case LogKind::kUnknown: break;
  }
  return "unknown";
}

// Asks for no more bytes than the file has. An empty file gives kUnknown, and so does a read that
// returns fewer bytes than asked.
LogKind ReadKind(LogFile& file) {
  unsigned char prefix[kSignatureBytes] = {};
  const std::uint32_t want =
      static_cast<std::uint32_t>(std::min<std::int64_t>(file.size(),
                                                         kSignatureBytes));
  const std::uint32_t got = file.ReadAt(0, prefix, want);
  return got == want ? DetectKind(prefix, got) : LogKind::kUnknown;
}

CheckReport CheckLog(const std::u16string& path, const Progress& progress) {
  CheckReport report;
  LogFile file;
  if (!StartCheck(path, file, &report)) return report;
  report.kind = ReadKind(file);
  switch (report.kind) {
    case LogKind::kEvent:
      CheckEventLog(file, progress, &report);
      break;
    case LogKind::kReservation:
      CheckReservationLog(file, progress, false, &report);
      break;
    case LogKind::kUnknown:
      Fail(&report, 0, 0, "no event-log or reservation-log signature");
      break;
  }
  return report;
}

CheckReport CheckWithNewHeader(const std::u16string& path,
                               const Progress& progress) {
  CheckReport report;
  LogFile file;
  if (!StartCheck(path, file, &report)) return report;
  // The kind is set, not detected, since the signature may be the very part of the header that is
  // damaged. The caller must therefore know that this is a reservation log.
  report.kind = LogKind::kReservation;
  CheckReservationLog(file, progress, true, &report);
  return report;
}

}  // namespace oxlog
