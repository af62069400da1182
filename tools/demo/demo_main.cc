// oravex_demo: a host program for the channel bridge. The parent starts
// side 1 and side 2 as two processes of this program on one channel in a
// base directory, shows their progress, and sums up what they report. Run
// again on the same base directory, both sides resume where the channel and
// their own journals left off.
//
//   oravex_demo [--base DIR] [--items N] [--batch N] [--channel NAME]
//               [--crash-after N]
//
// Without --channel the channel is named after the base directory, so that
// demos on two base directories never share a channel's kernel objects.
//
// --crash-after N makes side 1 die after N publications of the run, with
// read items not acknowledged and its next publication announced but not
// made; the parent then stops side 2 and exits with 3. The next run shows
// the recovery.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "demo_files.h"
#include "demo_process.h"
#include "demo_side.h"
#include "oravex.h"

namespace oravex_demo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kLogHeaderBytes = 24;
constexpr std::int64_t kLogRecordBytes = 2152;
// A run of both sides must fit the channel's 16384-item window twice over
// even when one side's acknowledgements lag a whole run.
constexpr std::int64_t kMaxItems = 4096;

struct Options {
  std::string base;
  std::string channel;  // empty: named after the base directory
  std::int64_t items = 2000;
  std::int64_t batch = 64;
  std::int64_t crash_after = 0;
  int side = 0;  // set only in the sides' own processes
  std::int64_t run = 0;
};

int Usage(std::FILE* out = stderr) {
  std::fprintf(out,
               "usage: oravex_demo [--base DIR] [--items N] [--batch N] "
               "[--channel NAME] [--crash-after N]\n"
               "  --base DIR        base directory (default: a new one in the "
               "temporary directory)\n"
               "  --items N         items each side publishes, 1..%" PRId64
               " (default 2000)\n"
               "  --batch N         items per acknowledgement, 1..4096 "
               "(default 64)\n"
               "  --channel NAME    1 to 32 of A-Z a-z 0-9 - _ (default: "
               "named after the base directory)\n"
               "  --crash-after N   side 1 dies after N publications\n",
               kMaxItems);
  return 2;
}

// Names the argument it refuses, then shows the usage.
int Refuse(const std::string& what) {
  std::fprintf(stderr, "oravex_demo: %s\n", what.c_str());
  return Usage();
}

bool IsChannelName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                   (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Empty when the options are valid, else what is wrong, naming the argument.
std::string ParseOptions(const std::vector<std::string>& args, Options* o) {
  struct Number {
    const char* flag;
    std::int64_t low, high;
    std::int64_t* out;
  };
  std::int64_t side = 0;
  const Number numbers[] = {
      {"--items", 1, kMaxItems, &o->items},
      {"--batch", 1, 4096, &o->batch},
      {"--crash-after", 1, kMaxItems, &o->crash_after},
      {"--side", 1, 2, &side},
      {"--run", 1, INT64_MAX, &o->run},
  };
  // Every option takes a value.
  std::vector<oravex_tools::KnownOption<char>> known = {{"--base", true},
                                                        {"--channel", true}};
  for (const Number& n : numbers) known.push_back({n.flag, true});
  oravex_tools::ParsedArguments<char> parsed;
  oravex_tools::ParseArguments(args, known, &parsed);
  if (parsed.help) return "help";
  if (parsed.fault != oravex_tools::ArgumentFault::kNone) {
    return oravex_tools::FaultText(parsed.fault, parsed.faulty);
  }
  // The demo takes no operands.
  if (!parsed.operands.empty()) return "unknown option " + parsed.operands[0];
  if (parsed.Has("--base")) {
    o->base = parsed.values["--base"];
    if (o->base.empty()) return "--base: an empty directory name";
  }
  if (parsed.Has("--channel")) {
    const std::string& value = parsed.values["--channel"];
    if (!IsChannelName(value)) {
      return "--channel: \"" + value + "\" is not 1 to 32 of A-Z a-z 0-9 - _";
    }
    o->channel = value;
  }
  for (const Number& n : numbers) {
    if (!parsed.Has(n.flag)) continue;
    const std::string& value = parsed.values[n.flag];
    if (!oravex_tools::ParseDecimal<char>(value, 19, n.low, n.high, n.out)) {
      return std::string(n.flag) + ": \"" + value +
             "\" is not a number from " + std::to_string(n.low) + " to " +
             std::to_string(n.high);
    }
  }
  o->side = static_cast<int>(side);
  return std::string();
}

// A channel name of its own for each base directory: "demo-" and a digest
// of the directory's full path (FNV-1a, 64 bits).
std::string ChannelFor(const std::string& base) {
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(PathOf(base), error);
  std::string text = error ? base : full.lexically_normal().u8string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) {
    text.pop_back();
  }
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : text) {
    hash = (hash ^ c) * 1099511628211ULL;
  }
  char name[32];
  std::snprintf(name, sizeof name, "demo-%016" PRIx64, hash);
  return name;
}

// How to run this demo again: ORAVEX_DEMO_COMMAND when a wrapper such as
// run.sh set it, else this program. The base goes in single quotes, which
// a POSIX shell takes literally, backslashes included.
std::string ResumeCommand(const Options& o, const char* program) {
  const char* wrapper = std::getenv("ORAVEX_DEMO_COMMAND");
  std::string command = wrapper != nullptr && *wrapper != '\0' ? wrapper
                                                               : program;
  std::string quoted;
  for (char c : o.base) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  command += " --base '" + quoted + "'";
  if (o.channel != ChannelFor(o.base)) command += " --channel " + o.channel;
  return command;
}

std::string FreshBase() {
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return std::string();
  auto ticks = Clock::now().time_since_epoch().count();
  std::filesystem::path dir =
      temp / ("oravex-demo-" + std::to_string(ProcessId()) + "-" +
              std::to_string(ticks % 1000000000));
  if (!std::filesystem::create_directories(dir, error)) return std::string();
  return dir.u8string();
}

// Runs are numbered so that a side never takes its peer's figures from an
// earlier run for this one's.
std::int64_t NextRun(const std::string& base) {
  std::filesystem::path path = PathOf(base) / "demo.runs";
  std::int64_t runs = 0;
  {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) ++runs;
  }
  std::ofstream file(path, std::ios::app);
  file << runs + 1 << '\n';
  file.flush();
  return file ? runs + 1 : 0;
}

std::vector<std::string> SideArguments(const Options& o, int side) {
  std::vector<std::string> args = {
      "--side",    std::to_string(side),    "--base",  o.base,
      "--channel", o.channel,               "--run",   std::to_string(o.run),
      "--items",   std::to_string(o.items), "--batch", std::to_string(o.batch)};
  if (side == 1 && o.crash_after > 0) {
    args.push_back("--crash-after");
    args.push_back(std::to_string(o.crash_after));
  }
  return args;
}

// The progress line in the widest form that fits `columns` (a line that
// wraps cannot be rewritten in place), cut to fit as a last resort.
std::string ProgressLine(const Options& o, double seconds, const SideState s[3],
                         double rate, int columns) {
  char forms[3][256];
  std::snprintf(forms[0], sizeof forms[0],
                "%5.1f s  side 1: %5" PRId64 "/%" PRId64 " published, %5" PRId64
                " read | side 2: %5" PRId64 "/%" PRId64 " published, %5" PRId64
                " read | %7.0f items/s",
                seconds, s[1].published, o.items, s[1].processed,
                s[2].published, o.items, s[2].processed, rate);
  std::snprintf(forms[1], sizeof forms[1],
                "%5.1f s | 1: pub %" PRId64 "/%" PRId64 " read %" PRId64
                " | 2: pub %" PRId64 "/%" PRId64 " read %" PRId64 " | %.0f/s",
                seconds, s[1].published, o.items, s[1].processed,
                s[2].published, o.items, s[2].processed, rate);
  // Each side reads the whole merged stream, both sides' items.
  std::snprintf(forms[2], sizeof forms[2],
                "%.1f s pub %" PRId64 "/%" PRId64 " read %" PRId64 "/%" PRId64,
                seconds, s[1].published + s[2].published, 2 * o.items,
                s[1].processed + s[2].processed, 4 * o.items);
  // One column stays free: a line that ends in the last column wraps on
  // some terminals.
  std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 1;
  for (const char* form : forms) {
    if (std::strlen(form) <= room) return form;
  }
  return std::string(forms[2]).substr(0, room);
}

// The width the progress line must fit: COLUMNS when set to a number,
// else what the terminal reports, else 80.
int TerminalColumns() {
  const char* columns = std::getenv("COLUMNS");
  int value = 0;
  if (columns != nullptr &&
      std::from_chars(columns, columns + std::strlen(columns), value).ec ==
          std::errc() &&
      value > 0) {
    return value;
  }
  const int reported = ReportedTerminalColumns();
  return reported > 0 ? reported : 80;
}

void ShowProgress(const Options& o, Clock::time_point start, bool terminal,
                  bool last) {
  SideState s[3];
  for (int side = 1; side <= 2; ++side) {
    if (!ReadState(StatePath(o.base, side), &s[side]) || s[side].run != o.run) {
      s[side] = SideState{};
    }
  }
  double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  std::int64_t published = s[1].published + s[2].published;
  double rate = seconds > 0 ? static_cast<double>(published) / seconds : 0;
  std::string line = ProgressLine(o, seconds, s, rate, TerminalColumns());
  // On a terminal the line is rewritten in place; "\033[K" clears what a
  // longer line before it left behind.
  std::printf("%s%s%s", terminal ? "\r" : "", line.c_str(),
              terminal && !last ? "\033[K" : "\n");
  std::fflush(stdout);
}

const char* YesNo(std::int64_t flag) { return flag != 0 ? "yes" : "no"; }

// "count median p99" of one operation, as the side wrote it.
void PrintLatency(const char* op, const Report r[3], const char* key) {
  std::printf("    %-8s", op);
  for (int side = 1; side <= 2; ++side) {
    auto found = r[side].find(key);
    long long count = 0;
    double median = 0, p99 = 0;
    if (found != r[side].end()) {
      std::sscanf(found->second.c_str(), "%lld %lf %lf", &count, &median, &p99);
    }
    std::printf("  side %d: %6lld calls, median %8.1f us, p99 %8.1f us", side,
                count, median, p99);
  }
  std::printf("\n");
}

// Makes the base directory, names the channel, numbers the run and clears
// what the run before left; false, with the failure printed, when it
// cannot.
bool PrepareRun(Options* o) {
  if (o->base.empty()) {
    o->base = FreshBase();
    if (o->base.empty()) {
      std::fprintf(stderr, "demo: cannot create a base directory\n");
      return false;
    }
  } else {
    std::error_code error;
    std::filesystem::create_directories(PathOf(o->base), error);
    if (error) {
      std::fprintf(stderr, "demo: cannot create %s\n", o->base.c_str());
      return false;
    }
  }
  if (o->channel.empty()) o->channel = ChannelFor(o->base);
  o->run = NextRun(o->base);
  if (o->run == 0) {
    std::fprintf(stderr, "demo: cannot write to %s\n", o->base.c_str());
    return false;
  }
  std::error_code ignored;
  std::filesystem::remove(StopPath(o->base), ignored);
  for (int side = 1; side <= 2; ++side) {
    std::filesystem::remove(ReportPath(o->base, side), ignored);
  }
  return true;
}

// Starts both sides and shows their progress until both have ended; a side
// that ends early has its peer stopped. exit_code[side] is each side's;
// false, with the failure printed, when a side cannot start.
bool RunSides(const Options& o, Clock::time_point start, int exit_code[3]) {
  ChildProcess sides[3];
  for (int side = 1; side <= 2; ++side) {
    if (!sides[side].Start(SideArguments(o, side))) {
      std::fprintf(stderr, "demo: cannot start side %d\n", side);
      return false;
    }
  }
  bool terminal = StdoutIsTerminal();
  Clock::time_point shown = start;
  while (sides[1].running() || sides[2].running()) {
    for (int side = 1; side <= 2; ++side) {
      if (!sides[side].running() || !sides[side].Wait(50, &exit_code[side]) ||
          exit_code[side] == 0) {
        continue;
      }
      // One side ended early: its peer would only wait for it. Asked to
      // stop, the peer ends between two calls; killed, it might abandon
      // the channel mutex inside one.
      ChildProcess& peer = sides[3 - side];
      { std::ofstream stop_file(StopPath(o.base)); }
      int peer_code = -1;
      if (peer.running() && peer.Wait(10000, &peer_code)) {
        exit_code[3 - side] = peer_code;
      }
      peer.Kill();
    }
    if (Clock::now() - shown >= std::chrono::milliseconds(terminal ? 200 : 1000)) {
      shown = Clock::now();
      ShowProgress(o, start, terminal, false);
    }
  }
  ShowProgress(o, start, terminal, true);
  return true;
}

// Checks each side's application journal against the channel's last
// pub_seq and prints the verdict; false when either has a fault.
bool CheckJournals(const Options& o, const Report r[3],
                   std::int64_t last_pub_seq) {
  bool ok = true;
  for (int side = 1; side <= 2; ++side) {
    auto n = [&r, side](const char* key) { return ReportNumber(r[side], key); };
    std::vector<JournalEntry> journal;
    if (!ReadJournal(JournalPath(o.base, side), &journal)) {
      std::printf("  side %d journal: unreadable\n", side);
      ok = false;
      continue;
    }
    JournalCheck check = CheckJournal(journal, last_pub_seq);
    bool clean = check.duplicates == 0 && check.missing == 0 &&
                 check.beyond == 0 && check.in_order &&
                 n("mismatches") == 0 && n("out_of_order") == 0;
    ok = ok && clean;
    std::printf("  side %d application journal: %" PRId64
                " items, %" PRId64 " processed this run, %" PRId64
                " redelivered after restart and skipped; duplicates %" PRId64
                ", gaps %" PRId64 ", altered items %" PRId64 " -> %s\n",
                side, check.entries, n("processed"), n("redelivered"),
                check.duplicates, check.missing, n("mismatches"),
                clean ? "ok" : "FAILED");
  }
  return ok;
}

// Prints the summary of a run from the sides' reports; false when the log
// or a journal fails its check.
bool Summarise(const Options& o, double seconds, const Report r[3]) {
  auto n = [&r](int side, const char* key) { return ReportNumber(r[side], key); };

  std::int64_t last_pub_seq =
      std::max(n(1, "pub_seq_last"), n(2, "pub_seq_last"));
  // Every item of the run is one side's; the run began with the lower of
  // the two sides' first publications.
  std::int64_t first_pub_seq =
      std::min(n(1, "pub_seq_first"), n(2, "pub_seq_first"));
  std::error_code error;
  std::int64_t wal_bytes = static_cast<std::int64_t>(
      std::filesystem::file_size(EventLogPath(o.base, o.channel), error));
  if (error) wal_bytes = -1;

  bool ok = true;
  std::printf("\nsummary of run %" PRId64 " (%.1f s)\n", o.run, seconds);
  for (int side = 1; side <= 2; ++side) {
    std::printf("  side %d: %s, %" PRId64 " items published (origin_seq %" PRId64
                "..%" PRId64 ")%s\n",
                side, n(side, "init") == 2 ? "re-attached" : "registered",
                n(side, "published"), n(side, "origin_first"),
                n(side, "origin_last"),
                n(side, "resent_lost") ? ", its lost last publication sent again"
                                       : "");
  }
  for (int side = 1; side <= 2; ++side) {
    if (n(side, "old_log_stamp") == 0) continue;
    std::printf("  side %d followed a new log (log_stamp %" PRId64
                ", was %" PRId64 "): origin_seq from 1, polling from 0; the "
                "old log's journal is kept as %s\n",
                side, n(side, "log_stamp"), n(side, "old_log_stamp"),
                OldJournalPath(o.base, side, n(side, "old_log_stamp"))
                    .filename()
                    .u8string()
                    .c_str());
  }
  std::printf("  pub_seq this run: %" PRId64 "..%" PRId64
              " (channel total %" PRId64 ")\n",
              first_pub_seq, last_pub_seq, last_pub_seq);
  if (wal_bytes >= kLogHeaderBytes &&
      (wal_bytes - kLogHeaderBytes) % kLogRecordBytes == 0) {
    std::printf("  events.wal: %" PRId64 " bytes (%" PRId64 " records)\n",
                wal_bytes, (wal_bytes - kLogHeaderBytes) / kLogRecordBytes);
  } else {
    std::printf("  events.wal: %" PRId64 " bytes (not whole records)\n",
                wal_bytes);
    ok = false;
  }
  std::printf("  peer ready seen: side 1 saw side 2 %s, side 2 saw side 1 %s\n",
              YesNo(n(1, "peer_ready_seen")), YesNo(n(2, "peer_ready_seen")));
  std::printf("  repeated publication returned the same pub_seq: side 1 %s, "
              "side 2 %s; calls repeated after -4: %" PRId64 "\n",
              YesNo(n(1, "repeat_same")), YesNo(n(2, "repeat_same")),
              n(1, "mutex_retries") + n(2, "mutex_retries"));
  ok = CheckJournals(o, r, last_pub_seq) && ok;
  std::printf("  latency per call:\n");
  PrintLatency("publish", r, "latency_publish");
  PrintLatency("poll", r, "latency_poll");
  PrintLatency("ack", r, "latency_ack");
  return ok;
}

int RunParent(Options o, const char* program) {
  if (!PrepareRun(&o)) return 1;
  std::printf("Oravex demo (protocol %d): channel \"%s\" in %s\n",
              OX_Protocol(), o.channel.c_str(), o.base.c_str());
  std::printf("run %" PRId64 ": each side publishes %" PRId64
              " items, reads the merged stream, acknowledges every %" PRId64
              "\n",
              o.run, o.items, o.batch);
  std::fflush(stdout);

  Clock::time_point start = Clock::now();
  int exit_code[3] = {0, -1, -1};
  if (!RunSides(o, start, exit_code)) return 1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (o.crash_after > 0 && exit_code[1] == kCrashedOnPurpose) {
    std::printf("side 1 died on purpose after %" PRId64
                " publications; side 2 was stopped.\n"
                "to recover, run again: %s\n",
                o.crash_after, ResumeCommand(o, program).c_str());
    return kCrashedOnPurpose;
  }
  for (int side = 1; side <= 2; ++side) {
    if (exit_code[side] != 0) {
      std::fprintf(stderr, "demo: side %d ended with exit code %d\n", side,
                   exit_code[side]);
      return 1;
    }
  }
  Report r[3];
  for (int side = 1; side <= 2; ++side) {
    if (!ReadReport(ReportPath(o.base, side), &r[side])) {
      std::fprintf(stderr, "demo: side %d left no report\n", side);
      return 1;
    }
  }
  if (!Summarise(o, seconds, r)) {
    std::printf("demo: FAILED\n");
    return 1;
  }
  std::printf("to resume, run again: %s\n", ResumeCommand(o, program).c_str());
  return 0;
}

}  // namespace
}  // namespace oravex_demo

int main(int argc, char** argv) {
  using namespace oravex_demo;
  Options options;
  std::string refused = ParseOptions(ProgramArguments(argc, argv), &options);
  if (refused == "help") {
    Usage(stdout);
    return 0;
  }
  if (!refused.empty()) return Refuse(refused);
  if (options.side != 0) {
    SideOptions side;
    side.base = options.base;
    side.channel = options.channel;
    side.side = options.side;
    side.run = options.run;
    side.items = options.items;
    side.batch = options.batch;
    side.crash_after = options.crash_after;
    return RunSide(side);
  }
  return RunParent(options, argc > 0 ? argv[0] : "oravex_demo");
}
