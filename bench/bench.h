// The benchmark harness: figures, interleaved comparisons and their report.
//
// A comparison runs its variants in one process, alternating them round by
// round (A B A B ...) and starting each round with the next variant, so that
// no variant always follows the same one (SQLite's checkpoints, for one,
// would burden whichever came next). It reports each variant's median over
// the rounds, and each ratio as the median of the rounds' own ratios, so
// that a slow moment of the machine, which hits the variants of one round
// alike, drops out of the ratio.
#ifndef ORAVEX_BENCH_BENCH_H_
#define ORAVEX_BENCH_BENCH_H_

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace oravex_bench {

struct Settings {
  bool smoke = false;  // minimal iterations, no 1,000,000-record fixtures
  int rounds = 7;      // rounds of every interleaved comparison
  std::string only;    // run only the figure groups whose name contains this
};

const Settings& CurrentSettings();

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One variant of a comparison: runs `batch` operations and returns false
// when one of them failed. Timing is done by the caller.
struct Variant {
  std::string name;
  std::function<bool(int batch)> run;
};

struct Timings {
  // samples[v][r]: variant v's time per operation in round r, nanoseconds.
  std::vector<std::vector<double>> samples;
  // Median time per operation of each variant, in the order given; empty
  // when a variant failed.
  std::vector<double> medians;
  // ratios[i]: the median over the rounds of variant 0's time over variant
  // i's in the same round; ratio_lows[i] and ratio_highs[i] the lowest and
  // highest of those rounds' ratios.
  std::vector<double> ratios;
  std::vector<double> ratio_lows;
  std::vector<double> ratio_highs;
  bool ok() const { return !medians.empty(); }
};

Timings Interleave(const std::vector<Variant>& variants, int batch,
                   int rounds);

// The rounds of several comparisons of the same variants (on different
// files, say) as one; empty when any part failed.
Timings Combine(const std::vector<Timings>& parts);

// "lowest-highest" of the parts' own ratio for variant `vs_index`.
std::string RatioRange(const std::vector<Timings>& parts, std::size_t vs_index);

struct Comparison {
  std::string vs;     // the floor's, peer's or budget's name
  double value;       // its figure, in the unit of the figure
  double ratio;       // figure / value
  // The lowest and highest ratio of a single round; NaN where the
  // comparison is not measured round by round.
  double ratio_low = NAN;
  double ratio_high = NAN;
  // The goal's ratio, NaN where this comparison has none: the ratio may be
  // at most this, or for a rate (goal_at_least) no less.
  double goal = NAN;
  bool goal_at_least = false;
  bool GoalMet() const { return goal_at_least ? ratio >= goal : ratio <= goal; }
};

// `comparison` with a goal of at most `ratio` (or at least, for a rate).
inline Comparison WithGoal(Comparison comparison, double ratio,
                           bool at_least = false) {
  comparison.goal = ratio;
  comparison.goal_at_least = at_least;
  return comparison;
}

struct Figure {
  std::string name;
  double value;
  std::string unit;
  std::vector<Comparison> comparisons;  // the first is the goal's
  std::string note;
  // The lowest and highest value of a single round, in the figure's unit;
  // NaN where the figure is one measurement.
  double low = NAN;
  double high = NAN;
};

// The figure of variant 0 of `timings`: its median time per operation in
// nanoseconds divided by `ns_per_unit`, with its spread over the rounds.
Figure TimedFigure(const std::string& name, const Timings& timings,
                   double ns_per_unit, const std::string& unit,
                   const std::string& note = "");

// Variant `variant` of `timings` as a comparison of the figure above.
Comparison CompareWith(const std::string& vs, const Timings& timings,
                       std::size_t variant, double ns_per_unit);

// Collects a figure for the table and the JSON report.
void Report(Figure figure);

// Marks a group as failed; the harness exits non-zero at the end.
void Fail(const std::string& what);

double Median(std::vector<double> values);

// Figure groups, each in its own file.
void RunChannelBench();
void RunReplayBench();
void RunRoundtripBench();
void RunStreamBench();
void RunRegistryBench();

// SQLite peers (sqlite_peer.cc); false when this build has no SQLite.
bool HavePeer();
// Interleaves the peer's variants with the caller's: an INSERT per
// transaction, an UPDATE per transaction and a read by rowid.
struct PeerVariants {
  Variant insert;
  Variant update;
  Variant read_next;
  Variant read_missing;
};
// Opens a peer database in `dir` (a UTF-8 path) holding `rows` rows once
// prepared; the returned variants stay valid until ClosePeer.
bool OpenPeer(const std::string& dir, PeerVariants* variants);
void ClosePeer();

// A point SELECT of one key among `rows` reservations (key text, key
// number -> magic number; key i has number 1 and magic i + 1), what a user
// would pick instead of the registry; false without SQLite. Valid until
// ClosePeer.
bool OpenReservationPeer(const std::string& dir, std::int64_t rows,
                         Variant* point_select);

// Heap bytes in use by this process, or -1 where that cannot be measured.
std::int64_t HeapBytesInUse();

// The system calls that one `call` makes, over `calls` calls: the median,
// fewest and most. False, with the reason, where this build or machine
// cannot count them.
struct SyscallCount {
  double median = 0;
  double fewest = 0;
  double most = 0;
};
bool CountSyscalls(int calls, const std::function<bool()>& call,
                   SyscallCount* count, std::string* why_not);

// Reports "syscalls_<name>": `own`'s system calls per call, beside those
// per record of `floor_batch(n)`, a floor that appends n records (and opens
// its file once), where given; prints the reason once where they cannot be
// counted.
void ReportSyscalls(
    const std::string& name, const std::function<bool()>& own,
    const std::string& floor_name = "",
    const std::function<bool(int records)>& floor_batch = nullptr);

}  // namespace oravex_bench

#endif  // ORAVEX_BENCH_BENCH_H_
