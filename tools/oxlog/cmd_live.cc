// region and status: the commands that look at a channel hosts have open.
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "channel/channel_names.h"
#include "channel/log_format.h"
#include "commands.h"
#include "live_channel.h"
#include "log_file.h"
#include "output.h"
#include "printer.h"

namespace oxlog {
namespace {

// The same value that StatusExitCode gives for kStopped; Follow returns it when the log shrinks
// under it.
constexpr int kStatusStopped = 1;
// Follow sleeps this long before each look at the log, so a new record may appear up to about 200
// ms late.
constexpr auto kFollowInterval = std::chrono::milliseconds(200);

const char kRegionHelp[] =
    "usage: oxlog region CHANNEL\n"
    "\n"
    "Shows the shared state of a channel that a host has open: sequences,\n"
    "acknowledgements, identities, the log position and the sticky fault.\n"
    "The region is mapped read-only and read without taking the channel\n"
    "mutex, so it is a snapshot that a running host may be changing. Exit 0\n"
    "shown and healthy, 1 no host has the channel open or it has stopped\n"
    "with a fault, 2 usage or failure.\n";

// The help of `status`, with the log's capacity and the default limits.
std::string StatusHelp() {
  // A default-constructed StatusLimits supplies the printed defaults, the same ones Status starts
  // from, so help and behaviour agree. The arguments after the text must keep the order of its
  // three conversions: capacity, lag, fill.
  const StatusLimits defaults;
  return Format(
      "usage: oxlog status BASE CHANNEL [--json] [--max-lag=N]\n"
      "                    [--max-fill=PERCENT] [--sample=SECONDS]\n"
      "                    [--follow [--count=K]]\n"
      "\n"
      "A live view and health check of channel CHANNEL under base directory\n"
      "BASE, for people and monitors. It reads the region read-only, reads the\n"
      "log without a lock and finds each side's ready marker in the system's\n"
      "lock table, so it never disturbs the hosts. It prints the fault and its\n"
      "name, last_pub_seq, each side's acked_seq, last origin_seq, lag and\n"
      "readiness, the time since the log was last written, the log's records\n"
      "against its capacity of %" PRId64 ", the rate of records and the time\n"
      "until the log is full at that rate. With no host running, the figures\n"
      "are those the log replays to, as the next OX_Init would see them (after\n"
      "'oxlog mend', what each side must resume from). On Windows readiness\n"
      "is not shown: the only probe is an open that could make the host's own\n"
      "open fail.\n"
      "\n"
      "  --json             one JSON object instead of text\n"
      "  --max-lag=N        warn when a side lags N or more behind (%" PRId64
      ")\n"
      "  --max-fill=PERCENT warn when the log is that full (%" PRId64 "); then\n"
      "                     'oxlog renew' starts a new log\n"
      "  --sample=SECONDS   watch the log that long for the recent rate of\n"
      "                     records (default: the average since it was made)\n"
      "  --follow           then print each record appended, like tail -f\n"
      "  --count=K          with --follow: stop after K records\n"
      "\n"
      "Exit codes, one per health:\n"
      "  0 healthy  hosts have the channel open and nothing is near a limit\n"
      "  1 stopped  a recorded fault, or a log every open refuses (-3)\n"
      "  2 warning  a side lags, the log is nearly full, or a torn record\n"
      "  3 usage    a usage error, or output that could not be written\n"
      "  4 missing  no such base directory, channel or log, or it cannot be\n"
      "             read; never 'stopped'\n"
      "  5 idle     no host has the channel open; its log is sound\n",
      oravex::kMaxLogRecords, defaults.max_lag, defaults.max_fill_percent);
}

// An identity that fills the whole field has no terminating zero, so the loop is bounded by
// kIdentityUnits and tests that bound before it reads the unit.
std::string RegionIdentity(const oravex::ChannelState& state, int side) {
  std::size_t length = 0;
  while (length < oravex::kIdentityUnits && state.identity[side][length] != 0) {
    ++length;
  }
  return PrintableUtf8(std::u16string(state.identity[side], length));
}

// Registered identities are quoted and escaped even in the text output, so one that happens to
// read "(not registered)" still differs from the bare marker.
std::string IdentityField(const oravex::ChannelState& state, int side) {
  return oravex::IsRegistered(state, side)
             ? JsonString(RegionIdentity(state, side))
             : std::string("(not registered)");
}

void PrintSequences(const oravex::ChannelState& state) {
  PrintLine(Format("last_pub_seq: %" PRId64, state.last_pub_seq));
  PrintLine(Format("last_origin_seq: side 1 %" PRId64 ", side 2 %" PRId64,
                   state.last_origin_seq[1], state.last_origin_seq[2]));
  PrintLine(Format("acked_seq: side 1 %" PRId64 ", side 2 %" PRId64,
                   state.acked_seq[1], state.acked_seq[2]));
}

// The return after the switch covers a value outside the enumeration, which is shown like
// kUnknown.
const char* ReadyText(MarkerState state) {
  switch (state) {
    case MarkerState::kHeld: return "yes";
    case MarkerState::kFree: return "no";
    case MarkerState::kMissing: return "no (no marker)";
    case MarkerState::kUnknown: return "not known";
  }
  return "not known";
}

// These are bare JSON literals, to be inserted without quotes. A missing marker and a free one
// both become false, though ReadyText tells them apart; null is kept for a probe that gave no
// answer.
const char* ReadyJson(MarkerState state) {
  switch (state) {
    case MarkerState::kHeld: return "true";
    case MarkerState::kFree:
    case MarkerState::kMissing: return "false";
    case MarkerState::kUnknown: return "null";
  }
  return "null";
}

// Computed in doubles because an integer quotient would stay 0 until the log was full. The JSON
// output inserts the result as a bare number, so it must remain plain digits without a percent
// sign.
std::string FillPercent(std::int64_t records) {
  return PlainNumber(static_cast<double>(records) * 100.0 /
                     static_cast<double>(oravex::kMaxLogRecords));
}

std::int64_t SecondsSince(std::int64_t unix_seconds) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // A last write that lies in the future, for instance after the clock was set back, counts as 0
  // seconds ago and not as a negative age.
  return now > unix_seconds ? now - unix_seconds : 0;
}

// "3.2 days", "41 s": a duration a person reads at a glance.
std::string DurationText(double seconds) {
  struct Unit {
    double seconds;
    const char* name;
  };
  // Goes from the largest unit to the smallest and takes the first that fits at least twice.
  // 100000 s is less than two days and becomes "27.8 hours"; 150 s becomes "2.5 minutes"; 90 s
  // fits no unit twice and falls through to "90 s".
  for (const Unit unit : {Unit{86400 * 365.25, "years"}, Unit{86400, "days"},
                          Unit{3600, "hours"}, Unit{60, "minutes"}}) {
    if (seconds >= 2 * unit.seconds) {
      return Format("%.1f %s", seconds / unit.seconds, unit.name);
    }
  }
  return Format("%.0f s", seconds);
}

// A rate that is not known has no other usable fields, so it is tested first. A negative
// seconds_to_full is MeasureRate's mark for a log that does not grow.
std::string RateText(const FillRate& rate) {
  if (!rate.known) return "not known";
  std::string text =
      PlainNumber(rate.records_per_second) + " records/s " +
      (rate.sampled ? "over the last " + DurationText(rate.seconds_measured)
                    : std::string("since the log was made"));
  text += rate.seconds_to_full >= 0
              ? ", full in about " + DurationText(rate.seconds_to_full)
              : ", not growing";
  return text;
}

void PrintStatusText(const std::u16string& channel,
                     const ChannelStatus& status) {
  PrintLine("channel: " + Show(channel));
  PrintLine(std::string("health: ") + HealthName(status.health));
  for (const std::string& finding : status.findings) {
    PrintLine("  " + finding);
  }
  // The findings above already say what is missing, and ReadChannelStatus may have returned before
  // it read any figures.
  if (status.health == Health::kMissing) return;
  if (status.region) {
    const oravex::ChannelState& state = *status.region;
    PrintLine(Format("fault: %" PRId32 " (%s)", state.fault,
                     FaultMeaning(state.fault)));
  }
  // Figures can exist without a region, namely when an idle log was replayed; the suffix tells the
  // reader that they come from the log and not from a running host.
  if (const oravex::ChannelState* state = status.figures()) {
    PrintLine(Format("last_pub_seq: %" PRId64 "%s", state->last_pub_seq,
                     status.region ? "" : " (replayed from the log)"));
    for (int side = 1; side <= 2; ++side) {
      PrintLine(Format("side %d: acked_seq %" PRId64
                       ", last origin_seq %" PRId64 ", lag %" PRId64
                       ", ready %s, identity %s",
                       side, state->acked_seq[side],
                       state->last_origin_seq[side], status.Lag(side),
                       ReadyText(status.ready[side]),
                       IdentityField(*state, side).c_str()));
    }
  }
  // The region's stamp belongs to a live mapping, so it is left out for an idle channel, whereas
  // log_stamp below is also available from a replay.
  if (status.region) {
    PrintLine("region_stamp: " + StampText(status.region->region_stamp));
  }
  if (!status.log_readable) {
    PrintLine("log: " + Show(status.log_path) + ": " + status.log_reason);
    return;
  }
  PrintLine(Format("log: %s of 1000000 (%s%% full), %" PRId64 " bytes",
                   Counted(status.log_records, "record").c_str(),
                   FillPercent(status.log_records).c_str(), status.log_size));
  if (const oravex::ChannelState* state = status.figures()) {
    PrintLine("log_stamp: " + StampText(state->log_stamp));
  }
  PrintLine("rate: " + RateText(status.rate));
  if (status.last_write_known) {
    PrintLine(Format("last write: %" PRId64 " s ago (%s)",
                     SecondsSince(status.last_write_unix),
                     UnixUtc(status.last_write_unix).c_str()));
  }
}

// Gives the sequences in one shape whether a host runs or not, so a monitor can read them here
// without looking at "region" first; "source" says which of the two they came from.
std::string FiguresJson(const ChannelStatus& status) {
  const oravex::ChannelState* state = status.figures();
  if (state == nullptr) return "null";
  std::string json = std::string("{\"source\":\"") +
                     (status.region ? "region" : "log") +
                     "\",\"log_stamp\":" + std::to_string(state->log_stamp) +
                     ",\"last_pub_seq\":" + std::to_string(state->last_pub_seq) +
                     ",\"sides\":[";
  for (int side = 1; side <= 2; ++side) {
    // The std::string around the comma is needed: two plain character literals cannot be joined
    // with +.
    json += std::string(side == 2 ? "," : "") +
            "{\"side\":" + std::to_string(side) +
            ",\"registered\":" +
            (oravex::IsRegistered(*state, side) ? "true" : "false") +
            ",\"acked_seq\":" + std::to_string(state->acked_seq[side]) +
            ",\"last_origin_seq\":" +
            std::to_string(state->last_origin_seq[side]) +
            ",\"lag\":" + std::to_string(status.Lag(side)) + "}";
  }
  return json + "]}";
}

// Turns the internal -1 for "not growing" into null, so that a consumer never takes it for a
// duration. "basis" tells whether the rate covers a sample or the log's whole life.
std::string RateJson(const FillRate& rate) {
  if (!rate.known) return "null";
  return std::string("{\"basis\":\"") +
         (rate.sampled ? "sampled" : "since-creation") +
         "\",\"seconds_measured\":" + JsonNumber(rate.seconds_measured) +
         ",\"records_per_second\":" + JsonNumber(rate.records_per_second) +
         ",\"seconds_to_full\":" +
         (rate.seconds_to_full >= 0 ? JsonNumber(rate.seconds_to_full)
                                    : std::string("null")) +
         "}";
}

// Collects the whole object in one string and prints it as one line, so that records printed by
// --follow start on lines of their own. Texts from outside, such as paths, findings and
// identities, go through JsonString for quoting and escaping.
void PrintStatusJson(const std::u16string& channel,
                     const ChannelStatus& status) {
  std::string json = "{\"channel\":" + JsonString(Show(channel)) +
                     ",\"health\":\"" + HealthName(status.health) +
                     "\",\"exit_code\":" +
                     std::to_string(StatusExitCode(status.health)) +
                     ",\"findings\":[";
  for (std::size_t i = 0; i < status.findings.size(); ++i) {
    json += (i ? "," : "") + JsonString(status.findings[i]);
  }
  json += "],\"figures\":" + FiguresJson(status) + ",\"region\":";
  // Stays null with no host, even if "figures" holds replayed values, so a consumer can tell a
  // live fault and live readiness from their absence.
  if (status.region) {
    const oravex::ChannelState& state = *status.region;
    json += "{\"fault\":" + std::to_string(state.fault) +
            ",\"fault_name\":" + JsonString(FaultMeaning(state.fault)) +
            ",\"last_pub_seq\":" + std::to_string(state.last_pub_seq) +
            ",\"region_stamp\":" + std::to_string(state.region_stamp) +
            ",\"region_stamp_utc\":" +
            JsonString(StampUtc(state.region_stamp)) + ",\"sides\":[";
    for (int side = 1; side <= 2; ++side) {
      json += std::string(side == 2 ? "," : "") +
              "{\"side\":" + std::to_string(side) +
              ",\"acked_seq\":" + std::to_string(state.acked_seq[side]) +
              ",\"last_origin_seq\":" +
              std::to_string(state.last_origin_seq[side]) +
              ",\"lag\":" + std::to_string(status.Lag(side)) +
              ",\"ready\":" + ReadyJson(status.ready[side]) +
              ",\"identity\":" +
              (oravex::IsRegistered(state, side)
                   ? JsonString(RegionIdentity(state, side))
                   : std::string("null")) +
              "}";
    }
    json += "]}";
  } else {
    json += "null";
  }
  json += ",\"log\":";
  if (status.log_readable) {
    // "valid" rests on log_damage, which only the replay of an idle log fills in.
    json += "{\"path\":" + JsonString(Show(status.log_path)) +
            ",\"size\":" + std::to_string(status.log_size) +
            ",\"records\":" + std::to_string(status.log_records) +
            ",\"capacity\":" + std::to_string(oravex::kMaxLogRecords) +
            ",\"fill_percent\":" +
            FillPercent(status.log_records) +
            ",\"tail_bytes\":" + std::to_string(status.log_tail_bytes) +
            ",\"valid\":" +
            (status.log_damage.empty() ? "true" : "false") +
            ",\"rate\":" + RateJson(status.rate);
    // Both fields are left out, not set to null, when the time of the last write is not known.
    if (status.last_write_known) {
      json += ",\"last_write_utc\":" +
              JsonString(UnixUtc(status.last_write_unix)) +
              ",\"seconds_since_last_write\":" +
              std::to_string(SecondsSince(status.last_write_unix));
    }
    json += "}";
  } else {
    // An unreadable log keeps the key "log" but carries "error" in place of sizes and counts;
    // consumers can test for that key.
    json += "{\"path\":" + JsonString(Show(status.log_path)) +
            ",\"error\":" + JsonString(status.log_reason) + "}";
  }
  PrintLine(json + "}");
}

// Prints each whole record appended to the log after the records it holds
// now, until `count` records were printed (all: -1).
int Follow(const std::u16string& path, std::int64_t count, bool json) {
  LogFile log;
  if (!log.Open(path)) {
    return Complain("status", "cannot read " + Show(path) + ": " + log.reason(),
                    kStatusUsage);
  }
  // The number of the first record not yet whole, counting from 1: with 7 whole records it is 8.
  // If record 8 is half written at this moment, it is printed once it is complete.
  std::int64_t next =
      oravex::MeasureLogSize(oravex::kEventLogShape, log.size())
          .whole_records +
      1;
  std::unique_ptr<oravex::LogRecord> record(new oravex::LogRecord);
  // A negative count never ends the loop, and a count of 0 ends it before the first sleep. The
  // header has no increment because shown advances in the inner loop, once for each printed
  // record.
  for (std::int64_t shown = 0; count < 0 || shown < count;) {
    // Flushed before sleeping, so that a reader at the other end of a pipe sees each batch at once
    // and a closed output ends the loop. The first pass also pushes out the status printed before.
    if (!FlushOutput()) return kStatusUsage;
    std::this_thread::sleep_for(kFollowInterval);
    if (!log.RefreshSize()) {
      return Complain("status", "cannot read " + Show(path) + ": " +
                                    log.reason(),
                      kStatusUsage);
    }
    // RecordOffset(next) is where the last counted record ends, so a smaller file has lost records
    // already counted. With next at 8, a size equal to RecordOffset(8) merely means that nothing
    // new has arrived.
    if (log.size() < oravex::RecordOffset(next)) {
      return Complain("status",
                      Show(path) + " became shorter: it was replaced or cut",
                      kStatusStopped);
    }
    // Record next is whole only when the file reaches the start of the one after it; a partial one
    // waits for a later look. The count is tested again because several records may arrive in one
    // interval: with a count of 3 and 5 new records, 3 are printed.
    while ((count < 0 || shown < count) &&
           log.size() >= oravex::RecordOffset(next + 1)) {
      // The size has just shown the record to be whole, so anything but a full read is treated as
      // a failure.
      if (log.ReadAt(oravex::RecordOffset(next), record.get(),
                     sizeof *record) != sizeof *record) {
        return Complain("status", "cannot read " + Show(path) + ": " +
                                      log.reason(),
                        kStatusUsage);
      }
      if (!PrintLine(EventRecordLine(*record, next, json))) {
        return kStatusUsage;
      }
      // Both advance only after the line was printed, so next always names the first record not
      // yet shown.
      ++next;
      ++shown;
    }
  }
  // Reached only when count records were shown; Status then goes on to return the health's own
  // code.
  return kExitOk;
}

}  // namespace

// Prints one copied snapshot of the region. Exit code kExitInvalid covers a channel that is not
// open, an object that is no whole region and a recorded fault; kExitUsage covers a mapping that
// failed.
int Region(const Args& args) {
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, {}, &parsed, &error)) {
    return UsageError("region", error);
  }
  if (parsed.help) return PrintHelp(kRegionHelp);
  if (parsed.operands.size() != 1) {
    return UsageError("region", "expects one CHANNEL");
  }
  const std::u16string& channel = parsed.operands[0];
  if (!oravex::ChannelNameIsValid(channel)) {
    return UsageError("region",
                      "a channel name has 1 to 32 of A-Z a-z 0-9 - _");
  }
  RegionView view;
  // Each case but kOk returns, so view.state() below is read only from a region that was opened
  // whole.
  switch (view.Open(channel)) {
    case RegionStatus::kOk:
      break;
    case RegionStatus::kNotFound:
      return Complain("region", "no host has channel " + Show(channel) +
                                    " open",
                      kExitInvalid);
    case RegionStatus::kTooSmall:
      return Complain("region", "the object of channel " + Show(channel) +
                                    " is not a whole region",
                      kExitInvalid);
    case RegionStatus::kFailed:
      return Complain("region", "cannot map channel " + Show(channel) +
                                    ": " + view.reason(),
                      kExitUsage);
  }
  // One copy first, so that the lines below agree with each other.
  std::unique_ptr<oravex::ChannelState> state(new oravex::ChannelState);
  std::memcpy(state.get(), view.state(), sizeof *state);
  PrintLine("channel: " + Show(channel));
  // The fields are printed even if the signature is not there yet; this line tells the reader how
  // to take them.
  const bool initialised = state->signature == oravex::kChannelSignature;
  PrintLine(std::string("initialised: ") + (initialised ? "yes" : "no"));
  PrintLine(Format("fault: %" PRId32 " (%s)", state->fault,
                   FaultMeaning(state->fault)));
  PrintLine(Format("layout_version: %" PRId32, state->layout_version));
  PrintLine("log_stamp: " + StampText(state->log_stamp));
  PrintLine("region_stamp: " + StampText(state->region_stamp));
  PrintLine(Format("last_record_no: %" PRId64, state->last_record_no));
  PrintLine(Format("log_end: %" PRId64, state->log_end));
  PrintSequences(*state);
  for (int side = 1; side <= 2; ++side) {
    PrintLine(Format("identity side %d: %s", side,
                     IdentityField(*state, side).c_str()));
  }
  return state->fault == 0 ? kExitOk : kExitInvalid;
}

// Checks every option before it touches the channel, so a usage error prints no partial status.
// The exit code is the health's, unless usage, help output or following gives another.
int Status(const Args& args) {
  ParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args,
                 {{u"--json", false},
                  {u"--max-lag", true},
                  {u"--max-fill", true},
                  {u"--sample", true},
                  {u"--follow", false},
                  {u"--count", true}},
                 &parsed, &error)) {
    // The value UsageError returns is dropped on purpose here and below: this command reports
    // usage errors as kStatusUsage, since 2 already means a warning.
    UsageError("status", error);
    return kStatusUsage;
  }
  if (parsed.help) return PrintHelp(StatusHelp().c_str()) == kExitOk ? kExitOk
                                                            : kStatusUsage;
  // An empty base would make ChannelFile build a path relative to the current directory, so it is
  // refused.
  if (parsed.operands.size() != 2 || parsed.operands[0].empty()) {
    UsageError("status", "expects BASE CHANNEL");
    return kStatusUsage;
  }
  const std::u16string& base = parsed.operands[0];
  const std::u16string& channel = parsed.operands[1];
  // Checked before ReadChannelStatus builds the channel's directory path from the name.
  if (!oravex::ChannelNameIsValid(channel)) {
    UsageError("status", "a channel name has 1 to 32 of A-Z a-z 0-9 - _");
    return kStatusUsage;
  }
  StatusLimits limits;
  // Means no limit. ParseCount accepts no negative number, so -1 remains only if --count was not
  // given.
  std::int64_t count = -1;
  std::int64_t sample_seconds = 0;
  struct NumberOption {
    const char16_t* name;
    std::int64_t* value;
  };
  for (const NumberOption& option :
       {NumberOption{u"--max-lag", &limits.max_lag},
        NumberOption{u"--max-fill", &limits.max_fill_percent},
        NumberOption{u"--sample", &sample_seconds},
        NumberOption{u"--count", &count}}) {
    // An option that was not given is skipped, which leaves its default in place; the parsed
    // number goes straight into the variable the table points at.
    if (parsed.Has(option.name) &&
        !ParseCount(parsed.values[option.name], option.value)) {
      UsageError("status", Show(option.name) + " needs a number");
      return kStatusUsage;
    }
  }
  // Only the upper bound needs a test, because ParseCount has already refused negative numbers.
  if (limits.max_fill_percent > 100) {
    UsageError("status", "--max-fill is a percentage, 0 to 100");
    return kStatusUsage;
  }
  if (parsed.Has(u"--count") && !parsed.Has(u"--follow")) {
    UsageError("status", "--count goes with --follow");
    return kStatusUsage;
  }
  const bool json = parsed.Has(u"--json");
  // Tested before the multiplication by 1000 below: an 18-digit number would overflow there, while
  // 3600 gives 3600000 ms.
  if (sample_seconds > 3600) {
    UsageError("status", "--sample is at most 3600 seconds");
    return kStatusUsage;
  }
  const ChannelStatus status =
      ReadChannelStatus(base, channel, limits, sample_seconds * 1000);
  if (json) {
    PrintStatusJson(channel, status);
  } else {
    PrintStatusText(channel, status);
  }
  // A missing channel has nothing to follow, but an idle or stopped one is still watched, so
  // records appear once a host starts appending.
  if (parsed.Has(u"--follow") && status.health != Health::kMissing) {
    const int followed = Follow(status.log_path, count, json);
    if (followed != kExitOk) return followed;
  }
  // This is the health read before following; records that arrived since then do not change it.
  return StatusExitCode(status.health);
}

}  // namespace oxlog
