// oxlog: the operator's tool for Oravex logs. It checks, shows and mends
// event logs (events.wal) and reservation logs by the library's own rules,
// and shows a live channel's region. It never writes to a log it reads.
//
// Exit codes: 0 done (a log is valid), 1 a log is invalid or nothing could
// be kept, 2 usage error or a file that cannot be read or written.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channel/log_format.h"
#include "log_check.h"
#include "log_file.h"
#include "output.h"
#include "reservation/reservation_format.h"
#include "tool_os.h"

namespace oxlog {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

// Files at least this large show progress on a terminal.
constexpr std::int64_t kProgressMinBytes = 16 << 20;

using Args = std::vector<std::u16string>;

const char kGeneralHelp[] =
    "usage: oxlog COMMAND [ARGS]\n"
    "\n"
    "Checks, shows and mends Oravex logs: event logs (events.wal) and\n"
    "reservation logs (MagicReservations/<account>.wal). The kind of a log\n"
    "is told by its signature.\n"
    "\n"
    "commands:\n"
    "  verify FILE                        check every rule of the log\n"
    "  dump FILE [--from N] [--count K] [--json]\n"
    "                                     one line per record\n"
    "  stats FILE                         counts, sequences, identities\n"
    "  region CHANNEL                     a live channel's shared state\n"
    "  mend FILE --out NEWFILE            write the longest valid prefix\n"
    "\n"
    "'oxlog COMMAND --help' describes a command. Exit codes: 0 done or\n"
    "valid, 1 invalid, 2 usage error or unreadable file.\n";

const char kVerifyHelp[] =
    "usage: oxlog verify FILE\n"
    "\n"
    "Checks the size, the header and every record of an event log or a\n"
    "reservation log with the rules the library applies when it replays the\n"
    "log. Prints \"valid\" with the record count, or the first invalid record\n"
    "with its offset and the rule it breaks. Shows progress on a terminal\n"
    "for large files. Exit 0 valid, 1 invalid, 2 usage or unreadable.\n";

const char kDumpHelp[] =
    "usage: oxlog dump FILE [--from N] [--count K] [--json]\n"
    "\n"
    "Prints the whole records of a log, one per line, starting at record N\n"
    "(from 1, default 1), at most K of them (default all). Event logs show\n"
    "the number, offset, kind, side, sequences, values and identity;\n"
    "reservation logs the key digest, key number and magic number. Each line\n"
    "also says whether the record's checksum or digest holds; the rules that\n"
    "depend on earlier records are checked by 'oxlog verify'. --json writes\n"
    "JSON Lines instead.\n";

const char kStatsHelp[] =
    "usage: oxlog stats FILE\n"
    "\n"
    "Replays the valid records of a log and prints counts by kind and side,\n"
    "the last sequences and acknowledgements and the registered identities\n"
    "(event logs), or the number of reservations and the range of magic\n"
    "numbers (reservation logs). For an invalid log the figures cover the\n"
    "records before the first invalid one. Exit 0 valid, 1 invalid, 2 usage\n"
    "or unreadable.\n";

const char kRegionHelp[] =
    "usage: oxlog region CHANNEL\n"
    "\n"
    "Shows the shared state of a channel that a host has open: sequences,\n"
    "acknowledgements, identities, the log position and the sticky fault.\n"
    "The region is mapped read-only and read without taking the channel\n"
    "mutex, so it is a snapshot that a running host may be changing. Exit 0\n"
    "shown, 1 no host has the channel open, 2 usage or failure.\n";

const char kMendHelp[] =
    "usage: oxlog mend FILE --out NEWFILE\n"
    "\n"
    "Writes the header and the valid records of FILE, up to the first\n"
    "invalid one, to NEWFILE, which must not exist yet, and says how many\n"
    "records were dropped and why. FILE is only read. Move NEWFILE into\n"
    "place while no host has the channel or account open. Exit 0 written,\n"
    "1 nothing to keep (the header is invalid), 2 usage or I/O failure.\n";

int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "oxlog%s%s: %s (try 'oxlog%s%s --help')\n",
               command[0] ? " " : "", command, message.c_str(),
               command[0] ? " " : "", command);
  return kExitUsage;
}

bool WantsHelp(const Args& args) {
  return std::any_of(args.begin(), args.end(), [](const std::u16string& arg) {
    return arg == u"--help" || arg == u"-h";
  });
}

// A non-negative decimal number.
bool ParseCount(const std::u16string& text, std::int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t result = 0;
  for (char16_t unit : text) {
    if (unit < u'0' || unit > u'9') return false;
    result = result * 10 + (unit - u'0');
  }
  *value = result;
  return true;
}

std::string Show(const std::u16string& text) { return PrintableUtf8(text); }

void ShowProgress(void* context, std::int64_t done, std::int64_t total) {
  (void)context;
  std::fprintf(stderr, "\rchecked %" PRId64 " of %" PRId64 " records (%d%%)",
               done, total,
               total > 0 ? static_cast<int>(done * 100 / total) : 100);
  std::fflush(stderr);
}

Progress ProgressFor(const std::u16string& path) {
  Progress progress;
  LogFile file;
  if (IsTerminal(stderr) && file.Open(path) &&
      file.size() >= kProgressMinBytes) {
    progress.report = ShowProgress;
  }
  return progress;
}

void EndProgress(const Progress& progress) {
  if (progress.report != nullptr) std::fprintf(stderr, "\r%60s\r", "");
}

int Unreadable(const char* command, const std::u16string& path) {
  std::fprintf(stderr, "oxlog %s: cannot read %s\n", command,
               Show(path).c_str());
  return kExitUsage;
}

// Where and why a log goes bad, for one line of output.
std::string DamageText(const CheckReport& report) {
  char where[96];
  if (report.bad_record == 0) {
    std::snprintf(where, sizeof where, "header at offset %" PRId64,
                  report.bad_offset);
  } else {
    std::snprintf(where, sizeof where, "record %" PRId64 " at offset %" PRId64,
                  report.bad_record, report.bad_offset);
  }
  return std::string(where) + ": " + report.rule;
}

// Checks a single path argument; returns the path or exits with usage.
bool SinglePath(const char* command, const Args& args, std::u16string* path,
                int* exit_code) {
  if (args.size() != 1 || args[0].empty() || args[0][0] == u'-') {
    *exit_code = UsageError(command, "expects exactly one FILE");
    return false;
  }
  *path = args[0];
  return true;
}

int Verify(const Args& args) {
  if (WantsHelp(args)) return std::fputs(kVerifyHelp, stdout), kExitOk;
  std::u16string path;
  int exit_code = 0;
  if (!SinglePath("verify", args, &path, &exit_code)) return exit_code;
  const Progress progress = ProgressFor(path);
  const CheckReport report = CheckLog(path, progress);
  EndProgress(progress);
  if (!report.readable) return Unreadable("verify", path);
  if (report.valid) {
    std::printf("valid: %s, %" PRId64 " records\n", KindName(report.kind),
                report.valid_records);
    return kExitOk;
  }
  std::printf("invalid: %s, %s (%" PRId64 " valid records before it)\n",
              KindName(report.kind), DamageText(report).c_str(),
              report.valid_records);
  return kExitInvalid;
}

const char* EventKindName(std::int32_t kind) {
  switch (static_cast<oravex::RecordKind>(kind)) {
    case oravex::RecordKind::kPublication: return "publication";
    case oravex::RecordKind::kAcknowledgement: return "acknowledgement";
    case oravex::RecordKind::kRegistration: return "registration";
  }
  return "unknown";
}

std::u16string IdentityOf(const oravex::LogRecord& record) {
  std::size_t length = 0;
  while (length < oravex::kIdentityUnits && record.identity[length] != 0) {
    ++length;
  }
  return std::u16string(record.identity, length);
}

void DumpEventRecord(const oravex::LogRecord& record, std::int64_t number,
                     bool json) {
  const bool checksum_ok = oravex::RecordChecksum(record) == record.checksum;
  const double values[6] = {record.value1, record.value2, record.value3,
                            record.value4, record.value5, record.value6};
  const std::string identity = PrintableUtf8(IdentityOf(record));
  const std::int64_t offset = oravex::RecordOffset(number);
  if (json) {
    std::string line = "{\"record\":" + std::to_string(number) +
                       ",\"offset\":" + std::to_string(offset) +
                       ",\"record_no\":" + std::to_string(record.record_no) +
                       ",\"kind\":" + JsonString(EventKindName(record.kind)) +
                       ",\"kind_code\":" + std::to_string(record.kind) +
                       ",\"side\":" + std::to_string(record.side) +
                       ",\"pub_seq\":" + std::to_string(record.pub_seq) +
                       ",\"origin_seq\":" + std::to_string(record.origin_seq) +
                       ",\"subject_id\":" + std::to_string(record.subject_id) +
                       ",\"direction\":" + std::to_string(record.direction) +
                       ",\"values\":[";
    for (int i = 0; i < 6; ++i) {
      line += (i ? "," : "") + JsonNumber(values[i]);
    }
    line += "],\"identity\":" + JsonString(identity) +
            ",\"checksum_ok\":" + (checksum_ok ? "true" : "false") + "}";
    std::puts(line.c_str());
    return;
  }
  std::string line = "#" + std::to_string(number) + " @" +
                     std::to_string(offset) + " " +
                     EventKindName(record.kind);
  if (record.kind < 1 || record.kind > 3) {
    line += "(" + std::to_string(record.kind) + ")";
  }
  line += " side=" + std::to_string(record.side);
  if (record.record_no != number) {
    line += " record_no=" + std::to_string(record.record_no);
  }
  switch (static_cast<oravex::RecordKind>(record.kind)) {
    case oravex::RecordKind::kAcknowledgement:
      line += " pub_seq=" + std::to_string(record.pub_seq);
      break;
    case oravex::RecordKind::kRegistration:
      line += " identity=" + JsonString(identity);
      break;
    default:
      line += " pub_seq=" + std::to_string(record.pub_seq) +
              " origin_seq=" + std::to_string(record.origin_seq) +
              " subject_id=" + std::to_string(record.subject_id) +
              " direction=" + std::to_string(record.direction) + " values=";
      for (int i = 0; i < 6; ++i) line += (i ? "," : "") + PlainNumber(values[i]);
      break;
  }
  line += checksum_ok ? " checksum=ok" : " checksum=BAD";
  std::puts(line.c_str());
}

const char* RecordVerdictName(oravex::RecordVerdict verdict) {
  switch (verdict) {
    case oravex::RecordVerdict::kValid: return "valid";
    case oravex::RecordVerdict::kShortRead: return "short";
    case oravex::RecordVerdict::kDigestUnavailable: return "digest-unavailable";
    case oravex::RecordVerdict::kDigestMismatch: return "digest-mismatch";
    case oravex::RecordVerdict::kReservedNotZero: return "reserved-not-zero";
    case oravex::RecordVerdict::kBadKeyNumber: return "bad-key-number";
    case oravex::RecordVerdict::kBadMagic: return "bad-magic-number";
  }
  return "invalid";
}

void DumpReservationRecord(const oravex::ReservationRecord& record,
                           std::int64_t number, bool json) {
  oravex::RecordFields fields;
  const oravex::RecordVerdict verdict =
      oravex::CheckReservationRecord(&record, sizeof record, &fields);
  const std::int64_t offset = oravex::kReservationHeaderSize +
                              oravex::kReservationRecordSize * (number - 1);
  const std::string key = LowerHex(record.key_hash, sizeof record.key_hash);
  if (json) {
    std::printf("{\"record\":%" PRId64 ",\"offset\":%" PRId64
                ",\"key_hash\":\"%s\",\"key_number\":%" PRId64
                ",\"magic_number\":%" PRId32 ",\"check\":\"%s\"}\n",
                number, offset, key.c_str(), record.key_number,
                record.magic_number, RecordVerdictName(verdict));
    return;
  }
  std::printf("#%" PRId64 " @%" PRId64 " key_hash=%s key_number=%" PRId64
              " magic_number=%" PRId32 " check=%s\n",
              number, offset, key.c_str(), record.key_number,
              record.magic_number, RecordVerdictName(verdict));
}

int Dump(const Args& args) {
  if (WantsHelp(args)) return std::fputs(kDumpHelp, stdout), kExitOk;
  std::u16string path;
  std::int64_t from = 1;
  std::int64_t count = -1;  // all
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::u16string& arg = args[i];
    if (arg == u"--json") {
      json = true;
    } else if (arg == u"--from" || arg == u"--count") {
      std::int64_t value = 0;
      if (i + 1 == args.size() || !ParseCount(args[i + 1], &value)) {
        return UsageError("dump", Show(arg) + " needs a number");
      }
      ++i;
      if (arg == u"--from") {
        if (value < 1) return UsageError("dump", "--from counts from 1");
        from = value;
      } else {
        count = value;
      }
    } else if (!arg.empty() && arg[0] == u'-') {
      return UsageError("dump", "unknown option " + Show(arg));
    } else if (path.empty()) {
      path = arg;
    } else {
      return UsageError("dump", "expects one FILE");
    }
  }
  if (path.empty()) return UsageError("dump", "expects a FILE");

  LogFile file;
  if (!file.Open(path)) return Unreadable("dump", path);
  const LogKind kind = file.size() > 0 ? ReadKind(file) : LogKind::kUnknown;
  if (kind == LogKind::kUnknown) {
    std::fprintf(stderr, "oxlog dump: %s is not an event or reservation log\n",
                 Show(path).c_str());
    return kExitInvalid;
  }
  const bool events = kind == LogKind::kEvent;
  const std::int64_t header =
      events ? oravex::kLogHeaderSize : oravex::kReservationHeaderSize;
  const std::int64_t size =
      events ? oravex::kLogRecordSize : oravex::kReservationRecordSize;
  const std::int64_t records =
      file.size() > header ? (file.size() - header) / size : 0;
  std::int64_t last = records;
  if (count >= 0 && from - 1 + count < last) last = from - 1 + count;

  std::unique_ptr<oravex::LogRecord> event(new oravex::LogRecord);
  oravex::ReservationRecord reservation;
  for (std::int64_t n = from; n <= last; ++n) {
    const std::int64_t offset = header + size * (n - 1);
    void* buffer = events ? static_cast<void*>(event.get()) : &reservation;
    if (file.ReadAt(offset, buffer, static_cast<std::uint32_t>(size)) !=
        static_cast<std::uint32_t>(size)) {
      return Unreadable("dump", path);
    }
    if (events) {
      DumpEventRecord(*event, n, json);
    } else {
      DumpReservationRecord(reservation, n, json);
    }
  }
  return kExitOk;
}

std::u16string RegionIdentity(const oravex::ChannelState& state, int side) {
  std::size_t length = 0;
  while (length < oravex::kIdentityUnits && state.identity[side][length] != 0) {
    ++length;
  }
  return std::u16string(state.identity[side], length);
}

void PrintIdentities(const oravex::ChannelState& state) {
  for (int side = 1; side <= 2; ++side) {
    if (oravex::IsRegistered(state, side)) {
      std::printf("identity side %d: %s\n", side,
                  JsonString(PrintableUtf8(RegionIdentity(state, side))).c_str());
    } else {
      std::printf("identity side %d: (not registered)\n", side);
    }
  }
}

void PrintSequences(const oravex::ChannelState& state) {
  std::printf("last_pub_seq: %" PRId64 "\n", state.last_pub_seq);
  std::printf("last_origin_seq: side 1 %" PRId64 ", side 2 %" PRId64 "\n",
              state.last_origin_seq[1], state.last_origin_seq[2]);
  std::printf("acked_seq: side 1 %" PRId64 ", side 2 %" PRId64 "\n",
              state.acked_seq[1], state.acked_seq[2]);
}

int Stats(const Args& args) {
  if (WantsHelp(args)) return std::fputs(kStatsHelp, stdout), kExitOk;
  std::u16string path;
  int exit_code = 0;
  if (!SinglePath("stats", args, &path, &exit_code)) return exit_code;
  const Progress progress = ProgressFor(path);
  const CheckReport report = CheckLog(path, progress);
  EndProgress(progress);
  if (!report.readable) return Unreadable("stats", path);
  if (report.valid) {
    std::printf("%s: valid, %" PRId64 " records\n", KindName(report.kind),
                report.valid_records);
  } else {
    std::printf("%s: invalid, %s; the figures cover the %" PRId64
                " valid records before it\n",
                KindName(report.kind), DamageText(report).c_str(),
                report.valid_records);
  }
  if (report.kind == LogKind::kEvent && report.state) {
    const oravex::ChannelState& state = *report.state;
    std::printf("log_stamp: %" PRId64 "\n", state.log_stamp);
    for (int kind = 1; kind <= 3; ++kind) {
      std::printf("%s: side 1 %" PRId64 ", side 2 %" PRId64 "\n",
                  EventKindName(kind), report.tally.by_kind_and_side[kind][1],
                  report.tally.by_kind_and_side[kind][2]);
    }
    PrintSequences(state);
    PrintIdentities(state);
  } else if (report.kind == LogKind::kReservation && report.header_valid) {
    std::printf("reservations: %" PRId64 "\n", report.tally.reservations);
    if (report.tally.reservations > 0) {
      std::printf("magic numbers: %" PRId32 " to %" PRId32 "\n",
                  report.tally.lowest_magic, report.tally.highest_magic);
    }
  }
  return report.valid ? kExitOk : kExitInvalid;
}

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

int Region(const Args& args) {
  if (WantsHelp(args)) return std::fputs(kRegionHelp, stdout), kExitOk;
  if (args.size() != 1) return UsageError("region", "expects one CHANNEL");
  const std::u16string& channel = args[0];
  if (!ChannelNameIsValid(channel)) {
    return UsageError("region",
                      "a channel name has 1 to 32 of A-Z a-z 0-9 - _");
  }
  RegionView view;
  switch (view.Open(channel)) {
    case RegionStatus::kOk:
      break;
    case RegionStatus::kNotFound:
      std::fprintf(stderr, "oxlog region: no host has channel %s open\n",
                   Show(channel).c_str());
      return kExitInvalid;
    case RegionStatus::kTooSmall:
      std::fprintf(stderr,
                   "oxlog region: the object of channel %s is not a whole "
                   "region\n",
                   Show(channel).c_str());
      return kExitInvalid;
    case RegionStatus::kFailed:
      std::fprintf(stderr, "oxlog region: cannot map channel %s\n",
                   Show(channel).c_str());
      return kExitUsage;
  }
  // One copy first, so that the lines below agree with each other.
  std::unique_ptr<oravex::ChannelState> state(new oravex::ChannelState);
  std::memcpy(state.get(), view.state(), sizeof *state);
  std::printf("channel: %s\n", Show(channel).c_str());
  const bool initialised = state->signature == oravex::kChannelSignature;
  std::printf("initialised: %s\n", initialised ? "yes" : "no");
  std::printf("fault: %" PRId32 " (%s)\n", state->fault,
              FaultMeaning(state->fault));
  std::printf("layout_version: %" PRId32 "\n", state->layout_version);
  std::printf("log_stamp: %" PRId64 "\n", state->log_stamp);
  std::printf("region_stamp: %" PRId64 "\n", state->region_stamp);
  std::printf("last_record_no: %" PRId64 "\n", state->last_record_no);
  std::printf("log_end: %" PRId64 "\n", state->log_end);
  PrintSequences(*state);
  PrintIdentities(*state);
  return kExitOk;
}

int Mend(const Args& args) {
  if (WantsHelp(args)) return std::fputs(kMendHelp, stdout), kExitOk;
  std::u16string input;
  std::u16string output;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == u"--out") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        return UsageError("mend", "--out needs a NEWFILE");
      }
      output = args[++i];
    } else if (!args[i].empty() && args[i][0] == u'-') {
      return UsageError("mend", "unknown option " + Show(args[i]));
    } else if (input.empty()) {
      input = args[i];
    } else {
      return UsageError("mend", "expects one FILE");
    }
  }
  if (input.empty() || output.empty()) {
    return UsageError("mend", "expects FILE --out NEWFILE");
  }
  const Progress progress = ProgressFor(input);
  const CheckReport report = CheckLog(input, progress);
  EndProgress(progress);
  if (!report.readable) return Unreadable("mend", input);
  switch (WriteValidPrefix(input, output, report)) {
    case MendStatus::kWritten:
      break;
    case MendStatus::kNothingToKeep:
      std::fprintf(stderr, "oxlog mend: nothing to keep: %s\n",
                   report.rule.c_str());
      return kExitInvalid;
    case MendStatus::kOutputExists:
      std::fprintf(stderr,
                   "oxlog mend: %s exists; mend writes a new file only\n",
                   Show(output).c_str());
      return kExitUsage;
    case MendStatus::kOutputFailed:
      std::fprintf(stderr,
                   "oxlog mend: writing %s failed; it is incomplete\n",
                   Show(output).c_str());
      return kExitUsage;
    case MendStatus::kInputFailed:
      return Unreadable("mend", input);
  }
  const std::int64_t kept = report.ValidPrefixBytes();
  const std::int64_t dropped_bytes = report.size - kept;
  const std::int64_t dropped_whole = dropped_bytes / report.record_size;
  const std::int64_t dropped_tail = dropped_bytes % report.record_size;
  std::printf("wrote %s: %s, %" PRId64 " records, %" PRId64 " bytes\n",
              Show(output).c_str(), KindName(report.kind),
              report.valid_records, kept);
  if (report.valid) {
    std::printf("dropped nothing: the log is valid\n");
  } else {
    std::printf("dropped %" PRId64 " records and %" PRId64
                " trailing bytes from %s\n",
                dropped_whole, dropped_tail, DamageText(report).c_str());
  }
  return kExitOk;
}

int Run(const Args& args) {
  if (args.empty()) return UsageError("", "expects a command");
  const std::u16string& command = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (command == u"--help" || command == u"-h" || command == u"help") {
    std::fputs(kGeneralHelp, stdout);
    return kExitOk;
  }
  if (command == u"verify") return Verify(rest);
  if (command == u"dump") return Dump(rest);
  if (command == u"stats") return Stats(rest);
  if (command == u"region") return Region(rest);
  if (command == u"mend") return Mend(rest);
  return UsageError("", "unknown command " + Show(command));
}

}  // namespace
}  // namespace oxlog

int main(int argc, char** argv) {
  oxlog::PrepareConsole();
  std::vector<std::u16string> args;
  if (!oxlog::CommandLine(argc, argv, &args)) {
    std::fputs("oxlog: an argument is not valid text\n", stderr);
    return oxlog::kExitUsage;
  }
  return oxlog::Run(args);
}
