/*
 * Times a call in three parts, before, during and after its single flush, and reports the outer
 * two against a floor's. SplitAtFlush installs a platform table whose flush entry stamps the clock
 * into variables of this file, then takes medians over many calls. Table and variables are shared,
 * so splits must run one at a time.
 */
#include "flush_split.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench.h"
#include "platform/platform.h"

namespace oravex_bench {
namespace {

using oravex::NativeHandle;
using oravex::PlatformStatus;

// The table's flush is a plain function, so it notes into these.
std::int64_t g_flush_started = 0;
std::int64_t g_flush_ended = 0;
int g_flushes = 0;

PlatformStatus NotedFlush(NativeHandle file) {
  ++g_flushes;
  g_flush_started = NowNs();
  // Goes to the native table directly; the installed one would lead back here without end.
  const PlatformStatus status = oravex::NativePlatform().flush_file(file);
  g_flush_ended = NowNs();
  return status;
}

Figure PartFigure(const std::string& name, double own, double floor,
                  const std::string& floor_name, const std::string& note) {
  Figure figure{name, own, "us/op", {}, note};
  // A ratio of two medians, so the lowest and highest ratio stay NaN.
  figure.comparisons.push_back({floor_name, floor, own / floor});
  return figure;
}

}  // namespace

bool SplitAtFlush(int count, const std::function<bool()>& call,
                  FlushSplit* split) {
  static oravex::PlatformOps noted = [] {
    oravex::PlatformOps ops = oravex::NativePlatform();
    ops.flush_file = NotedFlush;
    return ops;
  }();
  std::vector<double> before, flush, after;
  bool ok = true;
  oravex::SetPlatform(&noted);
  for (int i = 0; i < count && ok; ++i) {
    g_flushes = 0;
    const std::int64_t start = NowNs();
    ok = call();
    const std::int64_t end = NowNs();
    // With two flushes the stamps would show only the last, with none those of an earlier call.
    ok = ok && g_flushes == 1;
    before.push_back((g_flush_started - start) / 1e3);
    flush.push_back((g_flush_ended - g_flush_started) / 1e3);
    after.push_back((end - g_flush_ended) / 1e3);
  }
  // Reached after a failed call too, since the loop ends without returning.
  oravex::SetPlatform(nullptr);
  if (!ok) return false;
  split->before_us = Median(before);
  split->flush_us = Median(flush);
  split->after_us = Median(after);
  return true;
}

void ReportSplit(const std::string& name, const FlushSplit& own,
                 const std::string& floor_name, const FlushSplit& floor) {
  char note[96];
  std::snprintf(note, sizeof note,
                "the flush itself %.1f us, the floor's %.1f us", own.flush_us,
                floor.flush_us);
  Report(PartFigure(name + "_before_flush", own.before_us, floor.before_us,
                    floor_name + " before its flush", note));
  Report(PartFigure(name + "_after_flush", own.after_us, floor.after_us,
                    floor_name + " after its flush", ""));
}

}  // namespace oravex_bench
