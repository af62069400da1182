// Where a durable call's time goes: before its flush, in it and after it,
// found by a platform table that notes when each flush starts and ends.
#ifndef ORAVEX_BENCH_FLUSH_SPLIT_H_
#define ORAVEX_BENCH_FLUSH_SPLIT_H_

#include <functional>
#include <string>

namespace oravex_bench {

// Medians over the calls, in microseconds.
struct FlushSplit {
  double before_us = 0;
  double flush_us = 0;
  double after_us = 0;
};

// Runs `call` `count` times, each of which must flush exactly once, with
// the noting table installed; false when a call fails or flushes otherwise.
bool SplitAtFlush(int count, const std::function<bool()>& call,
                  FlushSplit* split);

// Reports NAME_before_flush and NAME_after_flush against the floor's parts.
void ReportSplit(const std::string& name, const FlushSplit& own,
                 const std::string& floor_name, const FlushSplit& floor);

}  // namespace oravex_bench

#endif  // ORAVEX_BENCH_FLUSH_SPLIT_H_
