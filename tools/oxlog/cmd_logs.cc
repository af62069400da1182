// verify, dump, stats and mend: the commands that read one log file.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "log_check.h"
#include "log_file.h"
#include "mend.h"
#include "output.h"
#include "printer.h"
#include "tool_os.h"

namespace oxlog {
namespace {

// Files at least this large show progress on a terminal.
constexpr std::int64_t kProgressMinBytes = 16 << 20;

// Printed when parsed.help is set, which each command tests before it looks for operands, so
// asking for help needs no FILE. The exit codes named in these texts must match what the commands
// return.
const char kVerifyHelp[] =
    "usage: oxlog verify FILE\n"
    "\n"
    "Checks the size, the header and every record of an event log or a\n"
    "reservation log with the rules the library applies when it replays the\n"
    "log. Prints \"valid\" with the record count, or the first invalid record\n"
    "with its offset and the rule it breaks. Shows progress on a terminal\n"
    "for large files. The file is read without a lock, so hosts may keep\n"
    "using it. Exit 0 valid, 1 invalid, 2 usage, unreadable file or failed\n"
    "output.\n";

const char kDumpHelp[] =
    "usage: oxlog dump FILE [--from=N] [--count=K] [--json]\n"
    "\n"
    "Prints the whole records of a log, one per line, starting at record N\n"
    "(from 1, default 1), at most K of them (default all). Event logs show\n"
    "the number, offset, kind, side, sequences, values and identity;\n"
    "reservation logs the key digest, key number and magic number. Each line\n"
    "also says whether the record's checksum or digest holds; the rules that\n"
    "depend on earlier records are checked by 'oxlog verify'. --json writes\n"
    "JSON Lines instead. A file too short for a header, or a torn record at\n"
    "the end, is reported on stderr. Exit 0 shown, 1 not a whole log, 2\n"
    "usage, unreadable file or failed output.\n";

const char kStatsHelp[] =
    "usage: oxlog stats FILE\n"
    "\n"
    "Replays the valid records of a log and prints counts by kind and side,\n"
    "the last sequences and acknowledgements and the registered identities\n"
    "(event logs), or the number of reservations and the range of magic\n"
    "numbers (reservation logs). For an invalid log the figures cover the\n"
    "records before the first invalid one. Exit 0 valid, 1 invalid, 2 usage,\n"
    "unreadable file or failed output.\n";

const char kMendHelp[] =
    "usage: oxlog mend FILE --out=NEWFILE [--reservation]\n"
    "\n"
    "Writes a log that the library accepts to NEWFILE, which must not exist\n"
    "yet, and reports what was dropped. FILE is only read. The new file is\n"
    "written under a temporary name beside NEWFILE, flushed and renamed into\n"
    "place, so NEWFILE appears whole or not at all.\n"
    "\n"
    "Reservation log: every valid record is kept, and only damaged ones are\n"
    "dropped. A dropped record's magic number stays reserved when it can be\n"
    "read, is in range and no kept record has it: a record binds it to a\n"
    "held key no host can ask for (key number = the number). Every dropped\n"
    "record is listed with what could be read of it. A damaged header is\n"
    "written anew, as the format fixes every byte of it, when FILE is\n"
    "MagicReservations/<64 hex digits>.wal or --reservation is given\n"
    "(FILE is a reservation log whatever its first bytes hold).\n"
    "\n"
    "Event log: records chain, so the log is cut at its first invalid\n"
    "record. The report says what hosts will see: the last pub_seq kept and\n"
    "each acknowledgement of the dropped records that points past it.\n"
    "\n"
    "Move NEWFILE into place while no host has the channel or account open.\n"
    "Exit 0 written, 1 nothing to keep (the header is invalid), 2 usage or\n"
    "I/O failure.\n";

std::string Records(std::int64_t count) { return Counted(count, "record"); }

std::string ValidRecords(std::int64_t count) {
  return Counted(count, "valid record");
}

// Returns the exit code of a usage error, not kExitInvalid, so a file that could not be read is
// told apart from one that was read and found damaged.
int Unreadable(const char* command, const std::u16string& path,
               const std::string& reason) {
  return Complain(command, "cannot read " + Show(path) + ": " + reason,
                  kExitUsage);
}

// The leading \r and the missing newline make each report overwrite the one before it on the same
// terminal line. The percentage is cut to a whole number: 1 of 3 gives 100 / 3 = 33. A total of 0
// shows as 100%, which also keeps the division from running on zero.
void ShowProgress(void* context, std::int64_t done, std::int64_t total) {
  (void)context;
  std::fprintf(stderr, "\rchecked %" PRId64 " of %" PRId64 " records (%d%%)",
               done, total,
               total > 0 ? static_cast<int>(done * 100 / total) : 100);
  // No newline ends the line, so the flush makes the text appear now even if stderr is buffered.
  std::fflush(stderr);
}

// Opens the file only to learn its size. A failed open is not reported here: it leaves report
// unset, and the command's own read of the file gives the error. The order of the tests matters,
// as the size means something only after Open succeeds.
Progress ProgressFor(const std::u16string& path) {
  Progress progress;
  LogFile file;
  if (IsTerminal(stderr) && file.Open(path) &&
      file.size() >= kProgressMinBytes) {
    progress.report = ShowProgress;
  }
  return progress;
}

// Blanks the progress line with 60 spaces and returns to its start. A line for 1000000 of 1000000
// records takes 41 columns, so it is fully covered. Does nothing when ProgressFor set no callback,
// which keeps control characters out of a redirected stderr.
void EndProgress(const Progress& progress) {
  if (progress.report != nullptr) std::fprintf(stderr, "\r%60s\r", "");
}

// The progress line is cleared before the report is returned, so whatever the caller prints next
// starts on an empty line.
CheckReport CheckWithProgress(const std::u16string& path) {
  const Progress progress = ProgressFor(path);
  CheckReport report = CheckLog(path, progress);
  EndProgress(progress);
  return report;
}

// Where and why a log goes bad, for one line of output.
std::string DamageText(const CheckReport& report) {
  // Records count from 1, which leaves bad_record 0 free to mean the header. A report with
  // bad_record 3 reads "record 3 at offset ...". Meaningful only for a readable report that is not
  // valid.
  const std::string where =
      report.bad_record == 0
          ? Format("header at offset %" PRId64, report.bad_offset)
          : Format("record %" PRId64 " at offset %" PRId64, report.bad_record,
                   report.bad_offset);
  return where + ": " + report.rule;
}

// The one FILE operand of a command, or a usage error.
bool SinglePath(const char* command, const ParsedArgs& parsed,
                std::u16string* path, int* exit_code) {
  // The count is tested first, so operands[0] exists when it is read. An empty operand is refused
  // like a missing one.
  if (parsed.operands.size() != 1 || parsed.operands[0].empty()) {
    *exit_code = UsageError(command, "expects exactly one FILE");
    return false;
  }
  *path = parsed.operands[0];
  return true;
}

// On false the usage error has already been reported and *exit_code holds what the command must
// return. On true *exit_code is left as the caller set it, and SinglePath and ReadDumpRange follow
// the same convention.
bool Parse(const char* command, const Args& args,
           std::initializer_list<KnownOption> known, ParsedArgs* parsed,
           int* exit_code) {
  std::string error;
  if (!ParseArgs(args, known, parsed, &error)) {
    *exit_code = UsageError(command, error);
    return false;
  }
  return true;
}

std::string IdentityText(const oravex::ChannelState& state, int side) {
  std::size_t length = 0;
  // An identity that fills all kIdentityUnits units has no zero after it, so the bound is tested
  // before the unit is read and the length is passed on explicitly. Building the string from the
  // bare pointer would run past the array in that case.
  while (length < oravex::kIdentityUnits && state.identity[side][length] != 0) {
    ++length;
  }
  return JsonString(
      PrintableUtf8(std::u16string(state.identity[side], length)));
}

}  // namespace

// Both verdicts are results and go out through PrintLine; Complain is left for a file that could
// not be read. The exit code carries the same verdict as the text.
int Verify(const Args& args) {
  ParsedArgs parsed;
  int exit_code = kExitOk;
  if (!Parse("verify", args, {}, &parsed, &exit_code)) return exit_code;
  if (parsed.help) return PrintHelp(kVerifyHelp);
  std::u16string path;
  if (!SinglePath("verify", parsed, &path, &exit_code)) return exit_code;
  const CheckReport report = CheckWithProgress(path);
  // Has to come before report.valid is looked at: an unreadable file has no verdict, and would
  // otherwise be called invalid.
  if (!report.readable) return Unreadable("verify", path, report.reason);
  if (report.valid) {
    // Records returns a temporary string. Its c_str() lives until the end of the full statement,
    // long enough for Format to copy the text, but it must not be stored in a pointer first.
    PrintLine(Format("valid: %s, %s", KindName(report.kind),
                     Records(report.valid_records).c_str()));
    return kExitOk;
  }
  PrintLine(Format("invalid: %s, %s (%s before it)", KindName(report.kind),
                   DamageText(report).c_str(),
                   ValidRecords(report.valid_records).c_str()));
  return kExitInvalid;
}

namespace {

// The records that --from and --count ask for.
struct DumpRange {
  std::int64_t from = 1;
  // Negative means no limit. 0 is a real request and shows no records, so it cannot serve as the
  // default.
  std::int64_t count = -1;  // all
};

// An option that is not given leaves its default in the range. The first bad value ends the
// reading with a usage error, before the file is opened.
bool ReadDumpRange(ParsedArgs& parsed, DumpRange* range, int* exit_code) {
  for (const char16_t* name : {u"--from", u"--count"}) {
    if (!parsed.Has(name)) continue;
    std::int64_t value = 0;
    if (!ParseCount(parsed.values[name], &value)) {
      *exit_code = UsageError("dump", Show(name) + " needs a number");
      return false;
    }
    // name is a plain pointer, so one side is made a std::u16string to compare the characters
    // instead of the addresses.
    if (name == std::u16string(u"--from")) {
      // --from=0 is refused because record numbers start at 1, while --count=0 passes and yields
      // an empty listing.
      if (value < 1) {
        *exit_code = UsageError("dump", "--from counts from 1");
        return false;
      }
      range->from = value;
    } else {
      range->count = value;
    }
  }
  return true;
}

// One line per record in the range, then a torn record at the end named.
int DumpRecords(LogFile& file, const std::u16string& path, LogKind kind,
                const DumpRange& range, bool json) {
  const bool events = kind == LogKind::kEvent;
  // Every kind but kEvent is taken for a reservation log here, so the caller must have turned
  // kUnknown away first, as Dump does.
  const oravex::LogShape& shape =
      events ? oravex::kEventLogShape : oravex::kReservationLogShape;
  const std::int64_t size = shape.record_size;
  const oravex::LogSize measured = oravex::MeasureLogSize(shape, file.size());
  // With less than a whole header there is no first record to locate, so the dump ends here. A
  // file of 0 bytes does not get this far from Dump, which has its own message for it.
  if (measured.rule == oravex::LogSizeRule::kTornHeader) {
    return Complain(
        "dump",
        Format("%s is a torn %s header: %" PRId64 " of %" PRId64
               " bytes, no records",
               Show(path).c_str(), KindName(kind), file.size(),
               shape.header_size),
        kExitInvalid);
  }
  const std::int64_t records = measured.whole_records;
  const std::int64_t tail = measured.tail_bytes;
  std::int64_t last = records;
  // last is the number of the final record to show, inclusive. With --from=5 --count=3 on 10
  // records, 5 - 1 + 3 = 7 is below 10, so records 5, 6 and 7 are printed. On 6 records last stays
  // 6 and only 5 and 6 are.
  if (range.count >= 0 && range.from - 1 + range.count < last) {
    last = range.from - 1 + range.count;
  }

  // One buffer per kind serves the whole loop and each read overwrites it, so a record's line must
  // be built before the next read.
  std::unique_ptr<oravex::LogRecord> event(new oravex::LogRecord);
  oravex::ReservationRecord reservation;
  // When --from lies past the last whole record the loop body does not run. That is no error in
  // itself: the result is an empty listing, and a torn tail is still reported below.
  for (std::int64_t n = range.from; n <= last; ++n) {
    const std::int64_t offset = shape.RecordOffset(n);
    void* buffer = events ? static_cast<void*>(event.get()) : &reservation;
    // A short read counts as a failure too, since a partly filled buffer would mix bytes of this
    // record with those of the one before. The record types must be at least record_size bytes
    // long for this read to fit.
    if (file.ReadAt(offset, buffer, static_cast<std::uint32_t>(size)) !=
        static_cast<std::uint32_t>(size)) {
      return Unreadable("dump", path, file.reason());
    }
    const std::string line = events
                                 ? EventRecordLine(*event, n, json)
                                 : ReservationRecordLine(reservation, n, json);
    // Stops at the first line that cannot be written, so a long log is not read to its end for
    // nothing.
    if (!PrintLine(line)) return kExitUsage;  // reported when output ends
  }
  // The torn tail is named only when the range reaches the last whole record. With 10 records and
  // a tail, --count=3 gives last = 3 and exits with kExitOk, while --count=10 leaves last at 10
  // and exits with kExitInvalid. The torn bytes start where record 11 would, hence
  // RecordOffset(records + 1).
  if (tail != 0 && last == records) {
    return Complain(
        "dump",
        Format("%s ends in a torn record: %" PRId64 " of %" PRId64
               " bytes at offset %" PRId64 ", not shown",
               Show(path).c_str(), tail, size,
               shape.RecordOffset(records + 1)),
        kExitInvalid);
  }
  return kExitOk;
}

}  // namespace

// Reads the file directly instead of going through CheckLog. A record that breaks a rule is
// therefore printed like the others and the listing goes on past it, where stats stops counting at
// the first invalid record.
int Dump(const Args& args) {
  ParsedArgs parsed;
  int exit_code = kExitOk;
  if (!Parse("dump", args,
             {{u"--from", true}, {u"--count", true}, {u"--json", false}},
             &parsed, &exit_code)) {
    return exit_code;
  }
  if (parsed.help) return PrintHelp(kDumpHelp);
  std::u16string path;
  if (!SinglePath("dump", parsed, &path, &exit_code)) return exit_code;
  DumpRange range;
  if (!ReadDumpRange(parsed, &range, &exit_code)) return exit_code;
  LogFile file;
  if (!file.Open(path)) return Unreadable("dump", path, file.reason());
  // Tested before ReadKind so that an empty file gets its own message and is not described as some
  // other type of file.
  if (file.size() == 0) {
    return Complain("dump", Show(path) + " is empty: it holds no header",
                    kExitInvalid);
  }
  const LogKind kind = ReadKind(file);
  if (kind == LogKind::kUnknown) {
    return Complain("dump",
                    Show(path) + " is not an event or reservation log",
                    kExitInvalid);
  }
  return DumpRecords(file, path, kind, range, parsed.Has(u"--json"));
}

// Runs the same check as verify and prints the tallies and state the check gathered on the way, so
// the log is not replayed a second time. For an invalid log the figures are still printed, after a
// line saying which records they cover.
int Stats(const Args& args) {
  ParsedArgs parsed;
  int exit_code = kExitOk;
  if (!Parse("stats", args, {}, &parsed, &exit_code)) return exit_code;
  if (parsed.help) return PrintHelp(kStatsHelp);
  std::u16string path;
  if (!SinglePath("stats", parsed, &path, &exit_code)) return exit_code;
  const CheckReport report = CheckWithProgress(path);
  if (!report.readable) return Unreadable("stats", path, report.reason);
  if (report.valid) {
    PrintLine(Format("%s: valid, %s", KindName(report.kind),
                     Records(report.valid_records).c_str()));
  } else {
    PrintLine(Format("%s: invalid, %s; the figures cover the %s before it",
                     KindName(report.kind), DamageText(report).c_str(),
                     ValidRecords(report.valid_records).c_str()));
  }
  // The state is tested because it may be absent. An event log without one gets just the first
  // line, since the other branch asks for a reservation log.
  if (report.kind == LogKind::kEvent && report.state) {
    const oravex::ChannelState& state = *report.state;
    PrintLine("log_stamp: " + StampText(state.log_stamp));
    // Kinds are numbered 1 to 3 and sides 1 and 2, and the arrays are indexed by those numbers
    // directly. Index 0 is not printed; subtracting 1 here would shift every figure.
    for (int kind = 1; kind <= 3; ++kind) {
      PrintLine(Format("%s: side 1 %" PRId64 ", side 2 %" PRId64,
                       EventKindName(kind),
                       report.tally.by_kind_and_side[kind][1],
                       report.tally.by_kind_and_side[kind][2]));
    }
    PrintLine(Format("last_pub_seq: %" PRId64, state.last_pub_seq));
    PrintLine(Format("last_origin_seq: side 1 %" PRId64 ", side 2 %" PRId64,
                     state.last_origin_seq[1], state.last_origin_seq[2]));
    PrintLine(Format("acked_seq: side 1 %" PRId64 ", side 2 %" PRId64,
                     state.acked_seq[1], state.acked_seq[2]));
    for (int side = 1; side <= 2; ++side) {
      PrintLine(Format("identity side %d: %s", side,
                       oravex::IsRegistered(state, side)
                           ? IdentityText(state, side).c_str()
                           : "(not registered)"));
    }
  } else if (report.kind == LogKind::kReservation && report.header_valid) {
    PrintLine(Format("reservations: %" PRId64, report.tally.reservations));
    // With no reservations there is no lowest or highest number, so the range line is left out.
    if (report.tally.reservations > 0) {
      PrintLine(Format("magic numbers: %" PRId32 " to %" PRId32,
                       report.tally.lowest_magic, report.tally.highest_magic));
    }
  }
  // Printing the figures does not make the run a success: a script still learns from kExitInvalid
  // that they cover only part of the log.
  return report.valid ? kExitOk : kExitInvalid;
}

namespace {

// The switch has no default, so compilers that check enum switches can warn when a new Fate lacks
// a text. The return after it covers a value outside the enumerators.
const char* FateText(DroppedReservation::Fate fate) {
  switch (fate) {
    case DroppedReservation::Fate::kHeld:
      return "number held under the held key";
    case DroppedReservation::Fate::kNumberInUse:
      return "number kept by another record";
    case DroppedReservation::Fate::kOutOfRange:
      return "number out of range, not held";
    case DroppedReservation::Fate::kUnreadable:
      return "number unreadable, not held";
    case DroppedReservation::Fate::kNoRoom:
      return "no room left in the log, number not held";
  }
  return "";
}

// Prints the restored header if there was one, then the totals, then one line for each dropped
// record in the order of report.dropped. Mend calls it only once the new file has been written.
void ReportReservationMend(const MendReport& report) {
  if (report.check.header_restored) {
    PrintLine("wrote the header anew (the file's broke the rule " +
              report.check.header_rule + ")");
  }
  PrintLine(Format("kept %s; dropped %s; held %s",
                   ValidRecords(report.kept_records).c_str(),
                   Records(static_cast<std::int64_t>(report.dropped.size()))
                       .c_str(),
                   Counted(report.held_records, "number").c_str()));
  for (const DroppedReservation& dropped : report.dropped) {
    std::string line = Format("dropped record %" PRId64 " at offset %" PRId64
                              " (%s): ",
                              dropped.record, dropped.offset,
                              dropped.rule.c_str());
    // The magic number, the key number and the key hash are each marked as read or not on their
    // own. A field that could not be read is called unreadable, so no leftover value in the struct
    // is taken for data from the file.
    line += dropped.magic_read
                ? Format("magic_number %" PRId32, dropped.magic_number)
                : std::string("magic_number unreadable");
    line += dropped.key_number_read
                ? Format(", key_number %" PRId64, dropped.key_number)
                : std::string(", key_number unreadable");
    line += ", key_hash " +
            (dropped.key_hash_hex.empty() ? "unreadable"
                                          : dropped.key_hash_hex) +
            ": " + FateText(dropped.fate);
    PrintLine(line);
  }
}

// Needs a report with status kWritten for an event log: check.state is dereferenced below without
// a test, so MendLog has to have filled it in by then.
void ReportEventMend(const MendReport& report) {
  const CheckReport& check = report.check;
  if (check.valid) {
    PrintLine("dropped nothing: the log is valid");
  } else {
    PrintLine(Format("dropped %s and %" PRId64 " trailing bytes from %s",
                     Records(report.cut.dropped_records).c_str(),
                     report.cut.tail_bytes, DamageText(check).c_str()));
  }
  const oravex::ChannelState& state = *check.state;
  PrintLine(Format("hosts will see: last_pub_seq %" PRId64
                   ", last_origin_seq side 1 %" PRId64 " side 2 %" PRId64
                   ", acked_seq side 1 %" PRId64 " side 2 %" PRId64,
                   state.last_pub_seq, state.last_origin_seq[1],
                   state.last_origin_seq[2], state.acked_seq[1],
                   state.acked_seq[2]));
  // highest_pub_seq is printed only when at least one dropped publication could be read, as there
  // is no highest number otherwise.
  if (report.cut.publications > 0) {
    PrintLine(Format("dropped %s readable, up to pub_seq %" PRId64
                     "; their publishers learn what went in from "
                     "OX_PublicationKnown",
                     Counted(report.cut.publications, "publication").c_str(),
                     report.cut.highest_pub_seq));
  }
  for (int side = 1; side <= 2; ++side) {
    const std::int64_t acked = report.cut.highest_ack[side];
    // Only an acknowledgement past the last kept publication matters, because those numbers will
    // be used again. Say last_pub_seq is 40, side 2 had acknowledged 45 in dropped records and its
    // kept acked_seq is 38: the line says its host polls again after 38 and that 41 to 45 go to
    // new items. A dropped acknowledgement of 40 prints nothing.
    if (acked > state.last_pub_seq) {
      PrintLine(Format(
          "side %d acknowledged up to %" PRId64
          " in dropped records, past the last kept pub_seq %" PRId64
          ": its host polls again after %" PRId64 ", and pub_seq %" PRId64
          " to %" PRId64 " will be given to new items",
          side, acked, state.last_pub_seq, state.acked_seq[side],
          state.last_pub_seq + 1, acked));
    }
  }
}

}  // namespace

// Checks the arguments, leaves the reading and writing to MendLog, and turns its status into a
// message and an exit code. Success means that the new file was written, not that nothing was
// dropped; the report lines tell that.
int Mend(const Args& args) {
  ParsedArgs parsed;
  int exit_code = kExitOk;
  if (!Parse("mend", args, {{u"--out", true}, {u"--reservation", false}},
             &parsed, &exit_code)) {
    return exit_code;
  }
  if (parsed.help) return PrintHelp(kMendHelp);
  std::u16string input;
  if (!SinglePath("mend", parsed, &input, &exit_code)) return exit_code;
  const std::u16string output = parsed.values[u"--out"];
  // A missing --out and an empty --out= both end here, before the input is opened.
  if (output.empty()) return UsageError("mend", "expects FILE --out=NEWFILE");
  const Progress progress = ProgressFor(input);
  MendOptions options;
  options.reservation = parsed.Has(u"--reservation");
  const MendReport report = MendLog(input, output, progress, options);
  // Has to run before the switch, since every branch prints something and would otherwise write
  // over the progress line.
  EndProgress(progress);
  switch (report.status) {
    case MendStatus::kWritten:
      break;
    case MendStatus::kNothingToKeep:
      // The hint about --reservation is added only where it could apply. It is left out for a file
      // recognised as an event log and for one shorter than a reservation header.
      return Complain(
          "mend",
          "nothing to keep: " + report.check.rule +
              (report.check.kind == LogKind::kEvent ||
                       report.check.size < oravex::kReservationHeaderSize
                   ? std::string()
                   : "; if it is a reservation log, --reservation writes "
                     "its header anew"),
          kExitInvalid);
    case MendStatus::kOutputExists:
      return Complain("mend",
                      Show(output) + " exists; mend writes a new file only",
                      kExitUsage);
    case MendStatus::kOutputIsFolder:
      return Complain("mend",
                      Show(output) +
                          " is a folder; --out names the new file itself",
                      kExitUsage);
    // output_placed separates two outcomes that need different action. If set, the file already
    // has its final name and only the flush of its folder failed; if not, nothing exists under
    // that name.
    case MendStatus::kOutputFailed:
      return Complain(
          "mend",
          "cannot write " + Show(output) + ": " + report.reason +
              (report.output_placed
                   ? "; the file is in place, but its folder was not "
                     "flushed, so a crash may still lose it"
                   : "; nothing was left under that name"),
          kExitUsage);
    case MendStatus::kInputFailed:
      return Unreadable("mend", input, report.reason);
  }
  // Reached only for kWritten, as every other case returns. The new file holds the kept records
  // plus those written to hold a number: 7 kept and 2 held make 9 records.
  PrintLine(Format("wrote %s: %s, %s, %" PRId64 " bytes", Show(output).c_str(),
                   KindName(report.check.kind),
                   Records(report.kept_records + report.held_records).c_str(),
                   report.bytes_written));
  if (report.check.kind == LogKind::kEvent) {
    ReportEventMend(report);
  } else {
    ReportReservationMend(report);
  }
  return kExitOk;
}

}  // namespace oxlog
