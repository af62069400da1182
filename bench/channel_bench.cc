// publish, ack and poll: the channel exports against the calls they cannot
// avoid and against SQLite doing the same work, and their system calls.
#include <cstdint>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_support.h"
#include "channel/log_format.h"

namespace oravex_bench {
namespace {

constexpr double kNsPerUs = 1000.0;

Figure MakeFigure(const std::string& name, const Timings& timings,
                  const std::vector<std::string>& vs,
                  const std::string& note = "") {
  Figure figure = TimedFigure(name, timings, kNsPerUs, "us/op", note);
  for (std::size_t i = 0; i < vs.size(); ++i) {
    figure.comparisons.push_back(CompareWith(vs[i], timings, i + 1, kNsPerUs));
  }
  return figure;
}

struct ChannelUnderTest {
  TwoSidedChannel channel;
  OwnLogFloor floor;
  std::int64_t origin = 0;       // side 1's, by OX_Publish
  std::int64_t peer_origin = 0;  // side 2's, by the floor
  std::int64_t last_pub_seq = 0;
  std::int64_t acked = 0;
};

// The floor's record: a publication of side 2, numbered after the ones in
// the log, with the subject every publication here carries (1000 + pub_seq).
std::string PeerPublication(ChannelUnderTest* c, std::int64_t offset) {
  oravex::LogRecord record{};
  record.record_no = (offset - oravex::kLogHeaderSize) / oravex::kLogRecordSize + 1;
  record.kind = static_cast<std::int32_t>(oravex::RecordKind::kPublication);
  record.side = 2;
  record.pub_seq = ++c->last_pub_seq;
  record.origin_seq = ++c->peer_origin;
  record.subject_id = 1000 + record.pub_seq;
  record.direction = 1;
  record.value1 = 1.5;
  record.value2 = 2.5;
  record.value5 = 3.0;
  record.value6 = 4.0;
  record.checksum = oravex::RecordChecksum(record);
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Adds the peer's variant when this build has SQLite.
void AddPeer(std::vector<Variant>* variants, std::vector<std::string>* vs,
             const Variant& peer) {
  if (!HavePeer()) return;
  variants->push_back(peer);
  vs->push_back(peer.name);
}

// The channels of one run, the SQLite peer, and the figures' sizes.
struct ChannelBench {
  // Flushes vary most from moment to moment: short batches, many rounds.
  int durable_batch = 0;
  int durable_rounds_per_channel = 0;
  int poll_batch = 0;
  int split_calls = 0;
  int rounds = 0;
  std::vector<ChannelUnderTest> channels;
  PeerVariants peer;
  ChannelUnderTest* current = nullptr;  // the one attached
};

// The durable figures pool the rounds of several channels, so that no one
// log's place on the disk decides them; each is measured against the floor
// on its own log.
constexpr int kChannels = 4;

bool OpenChannels(ChannelBench* bench) {
  const Settings& settings = CurrentSettings();
  bench->durable_batch = settings.smoke ? 2 : 20;
  bench->durable_rounds_per_channel = settings.rounds * 2;
  bench->poll_batch = settings.smoke ? 50 : 20000;
  bench->split_calls = settings.smoke ? 2 : 200;
  bench->rounds = settings.rounds;
  bench->channels.resize(kChannels);
  for (ChannelUnderTest& c : bench->channels) {
    if (!c.channel.Open("bench_ch")) {
      Fail("channel: opening both sides");
      return false;
    }
    c.floor.path = Join(c.channel.ChannelDir(), u"events.wal");
    c.floor.make_record = [&c](std::int64_t offset) {
      return PeerPublication(&c, offset);
    };
    c.channel.Detach();
  }
  if (HavePeer() &&
      !OpenPeer(Narrow(bench->channels[0].channel.base_dir), &bench->peer)) {
    Fail("channel: opening the SQLite peer");
    return false;
  }
  return true;
}

// The system calls of one call and of the floor's append, on the first
// channel.
void DurableSyscalls(ChannelBench& bench, const char* name,
                     const Variant& own, const Variant& floor) {
  bench.current = &bench.channels[0];
  if (!bench.current->channel.Attach()) {
    Fail(std::string(name) + ": opening side 1 again");
    return;
  }
  ReportSyscalls(name, [&] { return own.run(1); }, floor.name,
                 [&](int records) {
                   return bench.current->floor.Run(records);
                 });
  bench.current->channel.Detach();
}

// Runs the durable comparison of `own` (on the attached channel) against
// that channel's floor and the peer, on every channel in turn.
void DurableFigure(ChannelBench& bench, const char* name, const Variant& own,
                   const Variant& peer_variant) {
  Variant floor{"append2152+fdatasync",
                [&](int batch) {
                  // On the log itself, between two calls of the library.
                  return bench.current->floor.Run(batch);
                }};
  std::vector<Variant> variants = {own, floor};
  std::vector<std::string> vs = {floor.name};
  AddPeer(&variants, &vs, peer_variant);
  std::vector<Timings> parts;
  for (ChannelUnderTest& c : bench.channels) {
    bench.current = &c;
    if (!c.channel.Attach()) {
      Fail(std::string(name) + ": opening side 1 again");
      return;
    }
    parts.push_back(Interleave(variants, bench.durable_batch,
                               bench.durable_rounds_per_channel));
    if (parts.back().ok() && &c == &bench.channels[0]) {
      // One channel's calls split at their flush, beside its floor's.
      FlushSplit own_split, floor_split;
      if (!SplitAtFlush(
              bench.split_calls, [&] { return own.run(1); }, &own_split) ||
          !c.floor.Split(bench.split_calls, &floor_split)) {
        Fail(std::string(name) + ": splitting the calls at the flush");
      } else {
        ReportSplit(name, own_split, floor.name, floor_split);
      }
    }
    c.channel.Detach();
    if (!parts.back().ok()) return;
  }
  Figure figure = MakeFigure(name, Combine(parts), vs,
                             std::to_string(kChannels) +
                                 " channels, floor on each one's log; "
                                 "their ratios " + RatioRange(parts, 1));
  figure.comparisons[0] = WithGoal(figure.comparisons[0], 1.05);
  Report(figure);
  DurableSyscalls(bench, name, own, floor);
}

// publish: a durable OX_Publish per call; one item per origin_seq.
Variant PublishVariant(ChannelBench& bench) {
  return {"OX_Publish", [&bench](int batch) {
            ChannelUnderTest& c = *bench.current;
            for (int i = 0; i < batch; ++i) {
              ++c.origin;
              std::int64_t seq = OX_Publish(
                  1, c.origin, 1000 + c.last_pub_seq + 1,
                  c.origin % 2 ? 1 : -1, 1.5, 2.5, 0.0, 0.0, 3.0, 4.0);
              if (seq != c.last_pub_seq + 1) return false;
              c.last_pub_seq = seq;
            }
            return true;
          }};
}

// ack: side 1 acknowledges one more item per call.
Variant AckVariant(ChannelBench& bench) {
  return {"OX_Ack", [&bench](int batch) {
            ChannelUnderTest& c = *bench.current;
            for (int i = 0; i < batch; ++i) {
              if (c.acked >= c.last_pub_seq) return false;
              if (OX_Ack(1, ++c.acked) != 1) return false;
            }
            return true;
          }};
}

// poll: every published item in turn, then the idle case past the end, on
// the first channel. Before the acks: a poll below the side's
// acknowledgement stops the channel. False when the channel or the floor
// cannot be opened.
bool PollFigures(ChannelBench& bench) {
  bench.current = &bench.channels[0];
  ChannelUnderTest* current = bench.current;
  TransactionFloor transaction_floor;
  if (!current->channel.Attach() ||
      !transaction_floor.Open(
          current->channel.base_dir,
          u"Global\\" + current->channel.channel + u"_benchfloor")) {
    Fail("poll: opening the channel and the transaction floor");
    return false;
  }
  const std::int64_t last_pub_seq = current->last_pub_seq;
  Variant floor{"transaction calls",
                [&](int batch) { return transaction_floor.Run(batch); }};
  std::int64_t next = 0;
  Variant poll{"OX_Poll", [&](int batch) {
                 for (int i = 0; i < batch; ++i) {
                   std::int64_t after = next++ % last_pub_seq;
                   std::int64_t seq = 0, subject = 0;
                   std::int32_t side = 0, direction = 0;
                   double v1, v2, v3, v4, v5, v6;
                   if (OX_Poll(1, after, &seq, &side, &subject, &direction,
                               &v1, &v2, &v3, &v4, &v5, &v6) != 1 ||
                       seq != after + 1 || subject != 1000 + seq) {
                     return false;
                   }
                 }
                 return true;
               }};
  Variant idle{"OX_Poll idle", [&](int batch) {
                 for (int i = 0; i < batch; ++i) {
                   std::int64_t seq = 0, subject = 0;
                   std::int32_t side = 0, direction = 0;
                   double v1, v2, v3, v4;
                   if (OX_Poll(1, last_pub_seq, &seq, &side, &subject,
                               &direction, &v1, &v2, &v3, &v4, nullptr,
                               nullptr) != 0) {
                     return false;
                   }
                 }
                 return true;
               }};
  // The goal is the delivering poll's against SQLite's SELECT, so SQLite
  // comes first where this build has it.
  {
    std::vector<Variant> variants = {poll};
    std::vector<std::string> vs;
    AddPeer(&variants, &vs, bench.peer.read_next);
    variants.push_back(floor);
    vs.push_back(floor.name);
    Timings timings = Interleave(variants, bench.poll_batch, bench.rounds);
    if (timings.ok()) {
      Figure figure = MakeFigure("poll", timings, vs);
      if (HavePeer()) {
        figure.comparisons[0] = WithGoal(figure.comparisons[0], 0.1);
      }
      Report(figure);
    }
  }
  {
    std::vector<Variant> variants = {idle, floor};
    std::vector<std::string> vs = {floor.name};
    AddPeer(&variants, &vs, bench.peer.read_missing);
    Timings timings = Interleave(variants, bench.poll_batch, bench.rounds);
    if (timings.ok()) Report(MakeFigure("poll_idle", timings, vs));
  }
  ReportSyscalls("poll", [&] { return poll.run(1); });
  ReportSyscalls("poll_idle", [&] { return idle.run(1); });
  current->channel.Detach();
  return true;
}

}  // namespace

void RunChannelBench() {
  ChannelBench bench;
  if (!OpenChannels(&bench)) return;
  DurableFigure(bench, "publish", PublishVariant(bench), bench.peer.insert);
  if (!PollFigures(bench)) return;
  DurableFigure(bench, "ack", AckVariant(bench), bench.peer.update);
  if (HavePeer()) ClosePeer();
}

}  // namespace oravex_bench
