// One side of the demo channel, run in a process of its own: publishes its
// items, reads the merged stream, acknowledges in batches, and leaves its
// figures in a report file for the parent.
#ifndef ORAVEX_TOOLS_DEMO_DEMO_SIDE_H_
#define ORAVEX_TOOLS_DEMO_DEMO_SIDE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace oravex_demo {

struct SideOptions {
  std::string base;     // UTF-8, as the host passes it to OX_Init
  std::string channel;
  int side = 0;
  std::int64_t run = 0;    // run number, shared by both sides of one run
  std::int64_t items = 0;  // publications of this side in this run
  std::int64_t batch = 0;  // processed items per acknowledgement
  // When positive, the side dies after this many publications, as a host
  // would that stops unexpectedly: read items processed but not
  // acknowledged, and its next publication announced but never made.
  std::int64_t crash_after = 0;
};

// Exit code of a side that stopped on purpose (SideOptions::crash_after).
constexpr int kCrashedOnPurpose = 3;
// Exit code of a side that found the stop file and ended between two calls,
// as abruptly as side 1 but never inside a call: a process killed while it
// holds the channel mutex abandons it, and the channel reports that once.
constexpr int kStoppedOnRequest = 4;

// Runs the side; the process's exit code (0 when every step succeeded).
int RunSide(const SideOptions& options);

// Median and 99th percentile of `samples`, in the samples' unit.
struct Latency {
  double median = 0;
  double p99 = 0;
};
Latency Percentiles(std::vector<double> samples);

}  // namespace oravex_demo

#endif  // ORAVEX_TOOLS_DEMO_DEMO_SIDE_H_
