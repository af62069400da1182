// oravex_demo: a host program for the channel bridge. The parent starts
// side 1 and side 2 as two processes of this program on one channel in a
// base directory, shows their progress, and sums up what they report. Run
// again on the same base directory, both sides resume where the channel and
// their own journals left off.
//
//   oravex_demo [--base DIR] [--items N] [--batch N] [--channel NAME]
//               [--crash-after N]
//
// --crash-after N makes side 1 die after N publications of the run, with
// read items not acknowledged and its next publication announced but not
// made; the parent then stops side 2 and exits with 3. The next run shows
// the recovery.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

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
  std::string channel = "demo";
  std::int64_t items = 2000;
  std::int64_t batch = 64;
  std::int64_t crash_after = 0;
  int side = 0;  // set only in the sides' own processes
  std::int64_t run = 0;
};

int Usage() {
  std::fprintf(stderr,
               "usage: oravex_demo [--base DIR] [--items N (1..%" PRId64
               ")] [--batch N] [--channel NAME]\n"
               "                   [--crash-after N]\n",
               kMaxItems);
  return 2;
}

bool ParseNumber(const std::string& text, std::int64_t low, std::int64_t high,
                 std::int64_t* out) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

bool ParseOptions(const std::vector<std::string>& args, Options* o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return false;
    const std::string& value = args[++i];
    std::int64_t number = 0;
    if (flag == "--base") {
      o->base = value;
    } else if (flag == "--channel") {
      o->channel = value;
    } else if (flag == "--items") {
      if (!ParseNumber(value, 1, kMaxItems, &o->items)) return false;
    } else if (flag == "--batch") {
      if (!ParseNumber(value, 1, 4096, &o->batch)) return false;
    } else if (flag == "--crash-after") {
      if (!ParseNumber(value, 1, kMaxItems, &o->crash_after)) return false;
    } else if (flag == "--side") {
      if (!ParseNumber(value, 1, 2, &number)) return false;
      o->side = static_cast<int>(number);
    } else if (flag == "--run") {
      if (!ParseNumber(value, 1, INT64_MAX, &o->run)) return false;
    } else {
      return false;
    }
  }
  return !o->channel.empty();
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
  std::printf("%s  %5.1f s  side 1: %5" PRId64 "/%" PRId64
              " published, %5" PRId64 " read | side 2: %5" PRId64 "/%" PRId64
              " published, %5" PRId64 " read | %7.0f items/s%s",
              terminal ? "\r" : "", seconds, s[1].published, o.items,
              s[1].processed, s[2].published, o.items, s[2].processed, rate,
              terminal && !last ? "" : "\n");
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

int RunParent(Options o) {
  if (o.base.empty()) {
    o.base = FreshBase();
    if (o.base.empty()) {
      std::fprintf(stderr, "demo: cannot create a base directory\n");
      return 1;
    }
  } else {
    std::error_code error;
    std::filesystem::create_directories(PathOf(o.base), error);
    if (error) {
      std::fprintf(stderr, "demo: cannot create %s\n", o.base.c_str());
      return 1;
    }
  }
  o.run = NextRun(o.base);
  if (o.run == 0) {
    std::fprintf(stderr, "demo: cannot write to %s\n", o.base.c_str());
    return 1;
  }
  {
    std::error_code ignored;
    std::filesystem::remove(StopPath(o.base), ignored);
    for (int side = 1; side <= 2; ++side) {
      std::filesystem::remove(ReportPath(o.base, side), ignored);
    }
  }

  std::printf("Oravex demo (protocol %d): channel \"%s\" in %s\n",
              OX_Protocol(), o.channel.c_str(), o.base.c_str());
  std::printf("run %" PRId64 ": each side publishes %" PRId64
              " items, reads the merged stream, acknowledges every %" PRId64
              "\n",
              o.run, o.items, o.batch);
  std::fflush(stdout);

  Clock::time_point start = Clock::now();
  ChildProcess sides[3];
  for (int side = 1; side <= 2; ++side) {
    if (!sides[side].Start(SideArguments(o, side))) {
      std::fprintf(stderr, "demo: cannot start side %d\n", side);
      return 1;
    }
  }
  bool terminal = StdoutIsTerminal();
  int exit_code[3] = {0, -1, -1};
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
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (o.crash_after > 0 && exit_code[1] == kCrashedOnPurpose) {
    std::printf("side 1 died on purpose after %" PRId64
                " publications; side 2 was stopped.\n"
                "run again with --base %s to recover\n",
                o.crash_after, o.base.c_str());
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
  for (int side = 1; side <= 2; ++side) {
    std::vector<JournalEntry> journal;
    if (!ReadJournal(JournalPath(o.base, side), &journal)) {
      std::printf("  side %d journal: unreadable\n", side);
      ok = false;
      continue;
    }
    JournalCheck check = CheckJournal(journal, last_pub_seq);
    bool clean = check.duplicates == 0 && check.missing == 0 &&
                 check.beyond == 0 && check.in_order &&
                 n(side, "mismatches") == 0 && n(side, "out_of_order") == 0;
    ok = ok && clean;
    std::printf("  side %d application journal: %" PRId64
                " items, %" PRId64 " processed this run, %" PRId64
                " redelivered after restart and skipped; duplicates %" PRId64
                ", gaps %" PRId64 ", altered items %" PRId64 " -> %s\n",
                side, check.entries, n(side, "processed"),
                n(side, "redelivered"), check.duplicates, check.missing,
                n(side, "mismatches"), clean ? "ok" : "FAILED");
  }
  std::printf("  latency per call:\n");
  PrintLatency("publish", r, "latency_publish");
  PrintLatency("poll", r, "latency_poll");
  PrintLatency("ack", r, "latency_ack");
  if (!ok) {
    std::printf("demo: FAILED\n");
    return 1;
  }
  std::printf("run again with --base %s to resume\n", o.base.c_str());
  return 0;
}

}  // namespace
}  // namespace oravex_demo

int main(int argc, char** argv) {
  using namespace oravex_demo;
  Options options;
  if (!ParseOptions(ProgramArguments(argc, argv), &options)) return Usage();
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
  return RunParent(options);
}
