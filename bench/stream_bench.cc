// stream: the pattern the demo uses. Both sides publish, both poll the
// merged stream, and each acknowledges every 64 items it has consumed.
// Measured against the durable-append limit: one item per append and flush
// of a 2152-byte record, on the same log, in the same run. Every record is
// flushed before its call returns and the channel mutex serialises the
// flushes, so the ratio's ceiling is 1.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_support.h"
#include "channel/log_format.h"
#include "support/child_role.h"

namespace oravex_bench {
namespace {

constexpr std::int64_t kAckEvery = 64;
constexpr int kPeerWaitMs = 20000;
constexpr int kRoundWaitMs = 120000;

// Where one side's time goes, and what it did.
struct StreamSide {
  std::int32_t side = 0;
  std::int64_t origin = 0;  // the last own origin_seq
  std::int64_t after = 0;   // the last consumed pub_seq
  std::int64_t acked = 0;
  std::int64_t publish_ns = 0;
  std::int64_t poll_ns = 0;  // polls that delivered
  std::int64_t empty_poll_ns = 0;
  std::int64_t ack_ns = 0;
  std::int64_t empty_polls = 0;
  std::int64_t acks = 0;
};

bool Acknowledge(StreamSide* s) {
  const std::int64_t start = NowNs();
  const bool ok = OX_Ack(s->side, s->after) == 1;
  s->ack_ns += NowNs() - start;
  ++s->acks;
  s->acked = s->after;
  return ok;
}

// Polls until nothing new is there, acknowledging every kAckEvery items.
bool Drain(StreamSide* s) {
  for (;;) {
    std::int64_t seq = 0, subject = 0;
    std::int32_t side = 0, direction = 0;
    double v1, v2, v3, v4;
    const std::int64_t start = NowNs();
    const std::int32_t polled =
        OX_Poll(s->side, s->after, &seq, &side, &subject, &direction, &v1,
                &v2, &v3, &v4, nullptr, nullptr);
    const std::int64_t spent = NowNs() - start;
    if (polled < 0) return false;
    if (polled == 0) {
      s->empty_poll_ns += spent;
      ++s->empty_polls;
      return true;
    }
    s->poll_ns += spent;
    if (seq != s->after + 1) return false;
    s->after = seq;
    if (s->after - s->acked >= kAckEvery && !Acknowledge(s)) return false;
  }
}

// Publishes `items` more items, each followed by a drain, then drains until
// the stream reaches `stream_end`, and acknowledges the rest.
bool StreamRound(int items, std::int64_t stream_end, StreamSide* s) {
  for (int published = 0; published < items || s->after < stream_end;) {
    if (published < items) {
      ++s->origin;
      const std::int64_t start = NowNs();
      const std::int64_t seq =
          OX_Publish(s->side, s->origin, s->side * 1000000000LL + s->origin,
                     1, 1.5, 2.5, 0.0, 0.0, 0.0, 0.0);
      s->publish_ns += NowNs() - start;
      if (seq <= 0) return false;
      ++published;
    }
    if (!Drain(s)) return false;
  }
  return s->acked == s->after || Acknowledge(s);
}

std::u16string RoundFile(const std::u16string& base_dir, const char* what,
                         int round) {
  return Join(base_dir, Widen(what + std::to_string(round)));
}

// A repeat of side 1's acknowledgement, valid wherever it lands: what the
// floor appends to the log while both sides are idle.
std::string RepeatedAck(std::int64_t offset, std::int64_t acked) {
  oravex::LogRecord record{};
  record.record_no =
      (offset - oravex::kLogHeaderSize) / oravex::kLogRecordSize + 1;
  record.kind = static_cast<std::int32_t>(oravex::RecordKind::kAcknowledgement);
  record.side = 1;
  record.pub_seq = acked;
  record.checksum = oravex::RecordChecksum(record);
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::string Percent(std::int64_t part, std::int64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%",
                whole > 0 ? 100.0 * static_cast<double>(part) /
                                static_cast<double>(whole)
                          : 0.0);
  return text;
}

}  // namespace

void RunStreamBench() {
  const Settings& settings = CurrentSettings();
  const int items = settings.smoke ? 10 : 500;  // per side and round
  const int rounds = settings.rounds;
  std::u16string base_dir = oravex_test::MakeTempDir();
  std::u16string channel = oravex_test::UniqueName("bench_st");
  oravex_test::Child peer = oravex_test::SpawnChild(
      "bench_streamer", {Narrow(base_dir), Narrow(channel),
                         std::to_string(items)});
  StreamSide own;
  own.side = 1;
  bool ok = peer.handle != 0 &&
            OX_Init(Ox(channel).c_str(), 1, Ox(u"bench side 1").c_str(),
                    Ox(base_dir).c_str()) == 1 &&
            WaitForPeerReady(kPeerWaitMs);

  int round = 0;
  std::int64_t stream_ns = 0;
  Variant stream{"stream", [&](int) {
                   ++round;
                   const std::int64_t start = NowNs();
                   if (!oravex_test::WriteWholeFile(
                           RoundFile(base_dir, "go", round), "") ||
                       !StreamRound(items, 2LL * items * round, &own) ||
                       !WaitForFile(RoundFile(base_dir, "done", round),
                                    kRoundWaitMs)) {
                     return false;
                   }
                   stream_ns += NowNs() - start;
                   return true;
                 }};
  OwnLogFloor append_floor;
  append_floor.path =
      Join(Join(base_dir, u"VYN703_" + channel), u"events.wal");
  append_floor.make_record = [&own](std::int64_t offset) {
    return RepeatedAck(offset, own.acked);
  };
  Variant floor{"append2152+fdatasync",
                [&](int batch) { return append_floor.Run(batch); }};
  // One batch is one round's items, so that both variants run alike long.
  Timings timings;
  if (ok) timings = Interleave({stream, floor}, 2 * items, rounds);
  (void)oravex_test::WriteWholeFile(Join(base_dir, u"stop"), "");
  const int peer_status = peer.handle != 0 ? oravex_test::WaitChild(peer) : -1;
  OX_Close();
  oravex_test::RemoveTree(base_dir);
  if (!ok || !timings.ok() || peer_status != 0) {
    Fail("stream (peer exit " + std::to_string(peer_status) + ")");
    return;
  }

  const double items_per_s = 1e9 / timings.medians[0];
  const double limit_per_s = 1e9 / timings.medians[1];
  const std::int64_t consumed = own.after;
  // Items per second are the inverse of time per item, and so the ratio
  // to the limit is the inverse of the timed ratio.
  const std::vector<double>& rounds_ns = timings.samples[0];
  Comparison limit{floor.name + " limit", limit_per_s, 1.0 / timings.ratios[1]};
  limit.ratio_low = 1.0 / timings.ratio_highs[1];
  limit.ratio_high = 1.0 / timings.ratio_lows[1];
  Figure figure{
      "stream", items_per_s, "items/s", {WithGoal(limit, 0.85, true)},
      std::to_string(rounds) + " rounds of " + std::to_string(items) +
          " items per side; side 1's time: publish " +
          Percent(own.publish_ns, stream_ns) + ", delivering polls " +
          Percent(own.poll_ns, stream_ns) + ", empty polls " +
          Percent(own.empty_poll_ns, stream_ns) + " (" +
          std::to_string(own.empty_polls) + " for " + std::to_string(consumed) +
          " items), acks " + Percent(own.ack_ns, stream_ns) + " (" +
          std::to_string(own.acks) + ")"};
  figure.low = 1e9 / *std::max_element(rounds_ns.begin(), rounds_ns.end());
  figure.high = 1e9 / *std::min_element(rounds_ns.begin(), rounds_ns.end());
  Report(figure);
}

}  // namespace oravex_bench

// Side 2 of the stream: args are the base directory, the channel and the
// items per round. Runs round N when the file "goN" appears, then creates
// "doneN"; closes its side when "stop" appears.
OX_CHILD_ROLE(bench_streamer) {
  using namespace oravex_bench;
  if (args.size() != 3) return 2;
  const std::u16string base_dir = Widen(args[0]);
  const std::u16string channel = Widen(args[1]);
  const int items = std::stoi(args[2]);
  const std::int32_t opened =
      OX_Init(Ox(channel).c_str(), 2, Ox(u"bench side 2").c_str(),
              Ox(base_dir).c_str());
  if (opened != 1 || OX_Ready() != 1) return 3;
  StreamSide own;
  own.side = 2;
  const std::u16string stop = Join(base_dir, u"stop");
  for (int round = 1;; ++round) {
    const std::u16string go = RoundFile(base_dir, "go", round);
    while (!oravex_test::PathExists(go)) {
      if (oravex_test::PathExists(stop)) {
        OX_Close();
        return 0;
      }
      oravex_test::SleepMs(1);
    }
    if (!StreamRound(items, 2LL * items * round, &own)) return 4;
    if (!oravex_test::WriteWholeFile(RoundFile(base_dir, "done", round), "")) {
      return 5;
    }
  }
}
