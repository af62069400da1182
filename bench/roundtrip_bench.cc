// roundtrip: side 1 publishes, side 2 in another process polls each item and
// acknowledges it. Items per second from a burst of publications; then,
// once the consumer has caught up with the burst, the latency from the
// start of OX_Publish to the poll that delivers each of a series of paced
// publications, so that no paced item waits behind the burst.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_support.h"
#include "support/child_role.h"

namespace oravex_bench {
namespace {

// The consumer creates this file once it has acknowledged the burst.
constexpr char16_t kCaughtUpFile[] = u"caught_up";

// How long the producer waits for the peer's ready marker, and then for
// the consumer to catch up.
constexpr int kPeerWaitMs = 20000;
constexpr int kCatchUpWaitMs = 120000;

// value1 carries the publish time; the steady clock is machine-wide.
bool PublishTimed(std::int64_t origin) {
  const double sent = static_cast<double>(NowNs());
  const std::int64_t seq =
      OX_Publish(1, origin, origin, 1, sent, 1.0, 0, 0, 0, 0);
  if (seq != origin) return false;
  // This side reads the stream too; acknowledging keeps the ring open.
  return origin % 4096 != 0 || OX_Ack(1, seq) == 1;
}

}  // namespace

void RunRoundtripBench() {
  const int count = CurrentSettings().smoke ? 20 : 2000;
  const int paced = CurrentSettings().smoke ? 10 : 500;
  std::u16string base_dir = oravex_test::MakeTempDir();
  std::u16string channel = oravex_test::UniqueName("bench_rt");
  std::u16string result_path = Join(base_dir, u"consumer.txt");
  oravex_test::Child consumer = oravex_test::SpawnChild(
      "bench_consumer", {Narrow(base_dir), Narrow(channel),
                         std::to_string(count), std::to_string(paced),
                         Narrow(result_path)});
  bool ok = consumer.handle != 0 &&
            OX_Init(Ox(channel).c_str(), 1, Ox(u"bench side 1").c_str(),
                    Ox(base_dir).c_str()) == 1 &&
            WaitForPeerReady(kPeerWaitMs);
  const std::int64_t start = NowNs();
  for (int origin = 1; ok && origin <= count; ++origin) {
    ok = PublishTimed(origin);
  }
  ok = ok && WaitForFile(Join(base_dir, kCaughtUpFile), kCatchUpWaitMs);
  for (int origin = count + 1; ok && origin <= count + paced; ++origin) {
    oravex_test::SleepMs(2);
    ok = PublishTimed(origin);
  }
  int child_status = oravex_test::WaitChild(consumer);
  OX_Close();
  std::string text;
  double last_delivery = 0, median = 0, p99 = 0, highest = 0;
  if (!ok || child_status != 0 ||
      !oravex_test::ReadWholeFile(result_path, &text) ||
      std::sscanf(text.c_str(), "%lf %lf %lf %lf", &last_delivery, &median,
                  &p99, &highest) != 4) {
    Fail("roundtrip (consumer exit " + std::to_string(child_status) + ")");
    oravex_test::RemoveTree(base_dir);
    return;
  }
  oravex_test::RemoveTree(base_dir);
  double seconds = (last_delivery - static_cast<double>(start)) / 1e9;
  Report({"roundtrip", count / seconds, "items/s", {},
          std::to_string(count) + " items, publish to ack by another process"});
  const std::string paced_note =
      std::to_string(paced) +
      " paced items after the burst is consumed, publish start to delivery";
  Report({"roundtrip_latency", median / 1000.0, "us", {},
          "median of " + paced_note});
  Report({"roundtrip_latency_p99", p99 / 1000.0, "us", {}, ""});
  Report({"roundtrip_latency_max", highest / 1000.0, "us", {}, ""});
}

}  // namespace oravex_bench

// Side 2 of args[1] under args[0]: polls and acknowledges args[2] + args[3]
// items, creating the caught-up file once the first args[2] are
// acknowledged, then writes "<last delivery ns of the first args[2]>
// <median> <p99> <max latency ns> of the last args[3]" to args[4].
OX_CHILD_ROLE(bench_consumer) {
  using namespace oravex_bench;
  if (args.size() != 5) return 2;
  std::u16string base_dir = Widen(args[0]);
  std::u16string channel = Widen(args[1]);
  const std::int64_t burst = std::stoll(args[2]);
  const std::int64_t count = burst + std::stoll(args[3]);
  if (OX_Init(Ox(channel).c_str(), 2, Ox(u"bench side 2").c_str(),
              Ox(base_dir).c_str()) != 1) {
    return 3;
  }
  if (OX_Ready() != 1) return 4;
  std::vector<double> latencies;
  std::int64_t after = 0;
  std::int64_t burst_end = 0;
  while (after < count) {
    std::int64_t seq = 0, subject = 0;
    std::int32_t side = 0, direction = 0;
    double sent, v2, v3, v4;
    std::int32_t polled = OX_Poll(2, after, &seq, &side, &subject, &direction,
                                  &sent, &v2, &v3, &v4, nullptr, nullptr);
    if (polled < 0) return 5;
    if (polled == 0) continue;  // spin: the latency is the point
    std::int64_t delivered = NowNs();
    if (seq <= burst) burst_end = delivered;
    if (seq > burst) latencies.push_back(static_cast<double>(delivered) - sent);
    if (seq != after + 1 || OX_Ack(2, seq) != 1) return 6;
    after = seq;
    if (after == burst &&
        !oravex_test::WriteWholeFile(Join(base_dir, kCaughtUpFile), "")) {
      return 7;
    }
  }
  OX_Close();
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  double p99 = sorted[static_cast<std::size_t>(0.99 * (sorted.size() - 1))];
  char line[160];
  std::snprintf(line, sizeof line, "%lld %.0f %.0f %.0f\n",
                static_cast<long long>(burst_end), Median(latencies), p99,
                sorted.back());
  return oravex_test::WriteWholeFile(Widen(args[4]), line) ? 0 : 8;
}
