/*
 * Builds a new log from what is still good in a damaged one, reading the input and writing to a
 * separate output. MendLog has the input judged first and then takes one of two ways: an event log
 * is cut before its first bad record, while a reservation log is sifted record by record. Numbers
 * of dropped reservations are held by substitute records where possible, so that they stay taken.
 * One MendReport runs through all steps; a helper that fails puts status and reason into it and
 * returns false, and the caller just passes that on. Commit comes last, after every write has
 * succeeded.
 */
#include "mend.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "channel/log_format.h"
#include "log_file.h"
#include "new_file.h"
#include "output.h"
#include "platform/platform.h"
#include "reservation/reservation_index.h"
#include "reservation/reservation_replay.h"

namespace oxlog {
namespace {

using oravex::ReservationRecord;

constexpr std::size_t kCopyBlock = 1 << 20;
constexpr std::int64_t kReservationBlockRecords = 13107;  // about 1 MiB

// UTF-16 text has two bytes to a unit, so its length is even; these 23 bytes, without the closing
// NUL, can't equal any key text. The hash goes into the mended logs, so another text would give
// later logs a different held key.
constexpr char kHeldKeyText[] = "oxlog mend: held number";
static_assert((sizeof kHeldKeyText - 1) % 2 == 1,
              "an odd length is what no UTF-16 key text hashes");

// Any failure other than a taken name or a folder in the way is reported as kOutputFailed.
MendStatus OutputStatus(const NewFile& file) {
  switch (file.failure()) {
    case NewFileFailure::kExists: return MendStatus::kOutputExists;
    case NewFileFailure::kFolder: return MendStatus::kOutputIsFolder;
    default: return MendStatus::kOutputFailed;
  }
}

// Returns false in every case, so that a caller can fill the report and leave in one statement.
// FailInput does the same for the source.
bool FailOutput(const NewFile& file, MendReport* report) {
  report->status = OutputStatus(file);
  report->reason = file.reason();
  return false;
}

bool FailInput(const LogFile& file, MendReport* report) {
  report->status = MendStatus::kInputFailed;
  report->reason = file.reason();
  return false;
}

// Copies bytes [0, end) of `source` into `target`.
bool CopyPrefix(LogFile& source, std::int64_t end, NewFile& target,
                MendReport* report) {
  std::vector<unsigned char> buffer(kCopyBlock);
  for (std::int64_t offset = 0; offset < end;) {
    // With `end` at 2,500,000 the blocks are 1,048,576, 1,048,576 and 402,848 bytes.
    const auto want = static_cast<std::uint32_t>(
        std::min<std::int64_t>(end - offset, buffer.size()));
    // These bytes were there when the log was checked, so a short read is a failure here and not
    // an ordinary end.
    if (source.ReadAt(offset, buffer.data(), want) != want) {
      return FailInput(source, report);
    }
    if (!target.Write(buffer.data(), want)) return FailOutput(target, report);
    offset += want;
  }
  report->bytes_written = end;
  return true;
}

// Tallies the dropped records of an event log that are still readable.
bool SurveyEventCut(LogFile& file, MendReport* report) {
  const CheckReport& check = report->check;
  const std::int64_t first = check.valid_records + 1;
  // Measured from the size that was checked, so records appended since are not counted as dropped.
  // With 10 valid records and 14 whole ones, records 11 to 14 are surveyed and dropped_records is
  // 4.
  const oravex::LogSize measured =
      oravex::MeasureLogSize(oravex::kEventLogShape, check.size);
  const std::int64_t whole = measured.whole_records;
  EventCut& cut = report->cut;
  cut.dropped_records = whole - check.valid_records;
  cut.tail_bytes = measured.tail_bytes;
  oravex::LogRecord record;
  for (std::int64_t n = first; n <= whole; ++n) {
    if (file.ReadAt(oravex::RecordOffset(n), &record, sizeof record) !=
        sizeof record) {
      return FailInput(file, report);
    }
    // The checksum is judged alone, without the state a replay would have. A record that breaks
    // some other rule still counts as readable; one that fails here has no field worth tallying.
    if (oravex::RecordChecksum(record) != record.checksum) continue;
    ++cut.readable;
    // A matching checksum does not limit the side's value, and it is used as an index into
    // highest_ack below.
    const bool known_side = record.side == 1 || record.side == 2;
    if (record.kind == static_cast<std::int32_t>(
                           oravex::RecordKind::kPublication)) {
      ++cut.publications;
      cut.highest_pub_seq = std::max(cut.highest_pub_seq, record.pub_seq);
    } else if (known_side &&
               record.kind == static_cast<std::int32_t>(
                                  oravex::RecordKind::kAcknowledgement)) {
      cut.highest_ack[record.side] =
          std::max(cut.highest_ack[record.side], record.pub_seq);
    }
  }
  return true;
}

// Nothing after the first bad record is kept, even if readable, because event records are judged
// by applying them one after another. The survey only reports what the cut loses.
bool MendEventLog(LogFile& source, NewFile& target, MendReport* report) {
  if (!SurveyEventCut(source, report)) return false;
  report->kept_records = report->check.valid_records;
  return CopyPrefix(source, report->check.ValidPrefixBytes(), target, report);
}

// What could be read of a record that is not kept, from `count` bytes.
DroppedReservation Describe(std::int64_t record, const unsigned char* bytes,
                            std::uint32_t count, std::string rule) {
  DroppedReservation dropped;
  dropped.record = record;
  dropped.offset = oravex::kReservationLogShape.RecordOffset(record);
  dropped.bytes = count;
  dropped.rule = std::move(rule);
  constexpr std::uint32_t kKeyNumberAt = offsetof(ReservationRecord, key_number);
  constexpr std::uint32_t kMagicAt = offsetof(ReservationRecord, magic_number);
  // A torn record may end inside the hash: 20 bytes of it give 40 hex digits.
  dropped.key_hash_hex =
      LowerHex(bytes, std::min<std::uint32_t>(count, oravex::kSha256Size));
  // A number is taken only when all its bytes are present; half of one would look like a real but
  // different number. memcpy is used because `bytes` need not be aligned.
  if (count >= kKeyNumberAt + sizeof dropped.key_number) {
    dropped.key_number_read = true;
    std::memcpy(&dropped.key_number, bytes + kKeyNumberAt,
                sizeof dropped.key_number);
  }
  if (count >= kMagicAt + sizeof dropped.magic_number) {
    dropped.magic_read = true;
    std::memcpy(&dropped.magic_number, bytes + kMagicAt,
                sizeof dropped.magic_number);
  }
  return dropped;
}

// Every record judged on its own and against the kept ones before it, as
// a replay judges them; `kept[i]` tells whether record i + 1 is kept.
bool SortReservations(LogFile& file, std::int64_t whole,
                      oravex::ReservationIndex* index,
                      std::vector<bool>* kept, MendReport* report) {
  // 30,000 records are read as 13,107, 13,107 and 3,786. The lower bound of 1 keeps the block from
  // being empty when there are no whole records, and the loop then does not run.
  std::vector<ReservationRecord> block(static_cast<std::size_t>(
      std::max<std::int64_t>(1, std::min(whole, kReservationBlockRecords))));
  kept->assign(static_cast<std::size_t>(whole), false);
  for (std::int64_t next = 1; next <= whole;) {
    const std::int64_t want =
        std::min<std::int64_t>(whole - next + 1, block.size());
    const auto bytes =
        static_cast<std::uint32_t>(want * oravex::kReservationRecordSize);
    if (file.ReadAt(oravex::kReservationLogShape.RecordOffset(next),
                    block.data(), bytes) != bytes) {
      return FailInput(file, report);
    }
    // `next` moves along with `i`, so it is the number of the record at hand, and its flag is at
    // next - 1.
    for (std::int64_t i = 0; i < want; ++i, ++next) {
      const ReservationRecord& record = block[static_cast<std::size_t>(i)];
      const auto* raw = reinterpret_cast<const unsigned char*>(&record);
      std::string rule;
      if (next > oravex::kMaxReservationRecords) {
        rule = "beyond " + Grouped(oravex::kMaxReservationRecords) +
               " records";
      } else {
        oravex::RecordFields fields;
        oravex::ReservationVerdict verdict = oravex::CheckReservationRecord(
            &record, sizeof record, &fields);
        // Only a record valid by itself is compared with the index. Of two that conflict, the
        // earlier is kept and the later dropped, and the pass goes on to the records after it.
        if (verdict == oravex::ReservationVerdict::kValid) {
          verdict = oravex::AddReservation(index, fields);
        }
        if (verdict == oravex::ReservationVerdict::kValid) {
          (*kept)[static_cast<std::size_t>(next - 1)] = true;
          continue;
        }
        rule = oravex::VerdictName(verdict);
      }
      // Appended in rising record order, which WriteReservations relies on to walk the list once.
      report->dropped.push_back(
          Describe(next, raw, sizeof record, std::move(rule)));
    }
  }
  return true;
}

// Decides which dropped numbers are held, in file order.
void HoldNumbers(const oravex::Digest& held, oravex::ReservationIndex* index,
                 MendReport* report) {
  // The index holds the kept records at this point, so a kept record has its number even against a
  // dropped one that stood before it in the file.
  std::int64_t total = static_cast<std::int64_t>(index->size());
  for (DroppedReservation& dropped : report->dropped) {
    using Fate = DroppedReservation::Fate;
    const std::int32_t magic = dropped.magic_number;
    // Without this test first, magic_number would be compared though it was never read.
    if (!dropped.magic_read) {
      dropped.fate = Fate::kUnreadable;
    } else if (magic < oravex::kMinMagic || magic > oravex::kMaxMagic) {
      dropped.fate = Fate::kOutOfRange;
    } else if (index->HasMagic(magic) ||
               index->Find({held, magic}) != 0) {
      // Either the number is taken, or the held key with this number is; a second record would be
      // a duplicate in the new log.
      dropped.fate = Fate::kNumberInUse;
    } else if (total >= oravex::kMaxReservationRecords) {
      dropped.fate = Fate::kNoRoom;
    } else {
      // Added at once, so that if dropped records 4 and 9 carry the same number, 4 is held and 9
      // ends as kNumberInUse.
      index->Add({held, magic}, magic);
      dropped.fate = Fate::kHeld;
      ++report->held_records;
      ++total;
    }
  }
}

// Walks the old positions in order, and a held record takes the place of the one it stands for.
// With five whole records, 3 and 5 dropped, and a torn sixth, where 3 and 6 are held, the new log
// has 1, 2, held 3, 4, held 6: three kept and two held.
bool WriteReservations(LogFile& file, std::int64_t whole,
                       const std::vector<bool>& kept,
                       const oravex::Digest& held, NewFile& target,
                       MendReport* report) {
  // The header is made anew, so it makes no difference whether the file's own was valid.
  const oravex::ReservationHeader header = oravex::MakeReservationHeader();
  if (!target.Write(&header, sizeof header)) return FailOutput(target, report);
  report->bytes_written = sizeof header;
  auto dropped = report->dropped.begin();
  ReservationRecord record;
  for (std::int64_t n = 1; n <= whole + 1; ++n) {
    // Position whole + 1 stands for the torn tail. It must be ruled out before `kept` is indexed,
    // which has only `whole` entries.
    const bool is_tail = n == whole + 1;
    if (!is_tail && kept[static_cast<std::size_t>(n - 1)]) {
      // Sorting left only a flag for each record, so a kept one is read again.
      if (file.ReadAt(oravex::kReservationLogShape.RecordOffset(n), &record,
                      sizeof record) != sizeof record) {
        return FailInput(file, report);
      }
      ++report->kept_records;
    } else if (dropped != report->dropped.end() && dropped->record == n) {
      const bool hold = dropped->fate == DroppedReservation::Fate::kHeld;
      const std::int32_t magic = dropped->magic_number;
      // Moved on before the `continue`, or a record that is not held would block the cursor for
      // all later ones.
      ++dropped;
      if (!hold) continue;
      // The number serves as key number too, matching the {held, magic} key that HoldNumbers
      // added. So held records share one hash and still have distinct keys.
      if (!oravex::MakeReservationRecord(held, magic, magic, &record)) {
        report->status = MendStatus::kOutputFailed;
        report->reason = "SHA-256 could not be computed";
        return false;
      }
    } else {
      // Reached at the tail position when the log ends on a whole record.
      continue;
    }
    if (!target.Write(&record, sizeof record)) {
      return FailOutput(target, report);
    }
    report->bytes_written += sizeof record;
  }
  return true;
}

bool MendReservationLog(LogFile& source, NewFile& target,
                        MendReport* report) {
  const oravex::LogSize measured =
      oravex::MeasureLogSize(oravex::kReservationLogShape, report->check.size);
  const std::int64_t whole = measured.whole_records;
  const std::int64_t tail = measured.tail_bytes;
  oravex::ReservationIndex index;
  // One more than the whole records leaves room for a number held for the torn tail.
  index.Reserve(static_cast<std::size_t>(
      std::min(whole + 1, oravex::kMaxReservationRecords)));
  std::vector<bool> kept;
  if (!SortReservations(source, whole, &index, &kept, report)) return false;
  // Handled after the whole records, since its number, whole + 1, must come last in `dropped`. A
  // tail is shorter than a record, so it fits the buffer.
  if (tail > 0) {
    unsigned char bytes[oravex::kReservationRecordSize] = {};
    const auto count = static_cast<std::uint32_t>(tail);
    if (source.ReadAt(oravex::kReservationLogShape.RecordOffset(whole + 1),
                      bytes, count) != count) {
      return FailInput(source, report);
    }
    report->dropped.push_back(Describe(
        whole + 1, bytes, count,
        "torn record: " + std::to_string(tail) + " of " +
            std::to_string(oravex::kReservationRecordSize) + " bytes"));
  }
  oravex::Digest held;
  if (!HeldKeyHash(&held)) {
    report->status = MendStatus::kOutputFailed;
    report->reason = "SHA-256 could not be computed";
    return false;
  }
  // Needs the finished index and the full list of dropped records, the tail among them; the fates
  // it sets decide what is written next.
  HoldNumbers(held, &index, report);
  return WriteReservations(source, whole, kept, held, target, report);
}

}  // namespace

// Judges the shape of the path alone, without touching the disk: the reservation folder, a
// separator, 64 lowercase hex digits and the suffix.
bool IsReservationLogPath(const std::u16string& path) {
  auto is_separator = [](char16_t unit) {
    return unit == u'/' || unit == oravex::kPathSeparator;
  };
  const std::u16string suffix = oravex::kReservationLogSuffix;
  const std::u16string folder = oravex::kReservationDirName;
  constexpr std::size_t kHexDigits = 2 * oravex::kSha256Size;
  const std::size_t name_size = kHexDigits + suffix.size();
  // Checked before the subtractions below, which are unsigned and would wrap on a shorter path.
  // The 1 is the separator.
  if (path.size() < name_size + 1 + folder.size()) return false;
  const std::size_t name_at = path.size() - name_size;
  if (!is_separator(path[name_at - 1]) ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  for (std::size_t i = name_at; i < name_at + kHexDigits; ++i) {
    const char16_t unit = path[i];
    if (!((unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f'))) {
      return false;
    }
  }
  const std::size_t folder_at = name_at - 1 - folder.size();
  // The folder must be a whole name: the path starts with it or a separator stands before it. A
  // longer name that merely ends the same way is refused.
  return path.compare(folder_at, folder.size(), folder) == 0 &&
         (folder_at == 0 || is_separator(path[folder_at - 1]));
}

bool HeldKeyHash(oravex::Digest* digest) {
  return oravex::platform::Sha256(kHeldKeyText, sizeof kHeldKeyText - 1,
                                  digest->data()) ==
         oravex::PlatformStatus::kOk;
}

MendReport MendLog(const std::u16string& input, const std::u16string& output,
                   const Progress& progress, const MendOptions& options) {
  MendReport report;
  report.check = CheckLog(input, progress);
  // An event log's signature outranks its place; only the option
  // overrides it.
  const bool new_header =
      options.reservation || (report.check.kind != LogKind::kEvent &&
                              IsReservationLogPath(input));
  // A file shorter than the header has no records to save, so it is not judged a second time.
  if (report.check.readable && !report.check.header_valid && new_header &&
      report.check.size >= oravex::kReservationHeaderSize) {
    report.check = CheckWithNewHeader(input, progress);
  }
  // This return leaves the status as MendReport starts out; only the reason is added.
  if (!report.check.readable) {
    report.reason = report.check.reason;
    return report;
  }
  // Decided before the output is created, so no new file is started when there is nothing to put
  // in it.
  if (!report.check.header_valid) {
    report.status = MendStatus::kNothingToKeep;
    return report;
  }
  LogFile source;
  if (!source.Open(input)) {
    FailInput(source, &report);
    return report;
  }
  // The size checked is the size mended: records a host appends meanwhile
  // are not in the new file.
  if (source.size() < report.check.size) {
    report.reason = "the file became shorter while it was read";
    return report;
  }
  NewFile target;
  if (!target.Create(output)) {
    FailOutput(target, &report);
    return report;
  }
  const bool written = report.check.kind == LogKind::kEvent
                           ? MendEventLog(source, target, &report)
                           : MendReservationLog(source, target, &report);
  // The helper has already filled in status and reason, and the target is left without a Commit.
  if (!written) return report;
  if (!target.Commit()) {
    FailOutput(target, &report);
    std::string unknown;
    // Commit can fail after the new file has its name, so the path is looked at again. Under
    // kOutputExists or kOutputIsFolder, what stands there is not the file made here, so those do
    // not count.
    report.output_placed = report.status == MendStatus::kOutputFailed &&
                           KindOfPath(output, &unknown) == PathKind::kOther;
    return report;
  }
  report.status = MendStatus::kWritten;
  return report;
}

}  // namespace oxlog
