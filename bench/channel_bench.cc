// publish, ack and poll: the channel exports against the calls they cannot
// avoid and against SQLite doing the same work.
#include <cstdint>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_support.h"

namespace oravex_bench {
namespace {

constexpr double kNsPerUs = 1000.0;

Figure MakeFigure(const std::string& name, const Timings& timings,
                  const std::vector<std::string>& vs) {
  Figure figure{name, timings.medians[0] / kNsPerUs, "us/op", {}, ""};
  for (std::size_t i = 0; i < vs.size(); ++i) {
    figure.comparisons.push_back(
        {vs[i], timings.medians[i + 1] / kNsPerUs, timings.ratios[i + 1]});
  }
  return figure;
}

// Adds the peer's variant when this build has SQLite.
void AddPeer(std::vector<Variant>* variants, std::vector<std::string>* vs,
             const Variant& peer) {
  if (!HavePeer()) return;
  variants->push_back(peer);
  vs->push_back(peer.name);
}

}  // namespace

void RunChannelBench() {
  const Settings& settings = CurrentSettings();
  // Flushes vary most from moment to moment: short batches, many rounds.
  const int durable_batch = settings.smoke ? 2 : 20;
  const int durable_rounds = settings.rounds * 4;
  const int poll_batch = settings.smoke ? 50 : 20000;
  const int rounds = settings.rounds;

  TwoSidedChannel channel;
  if (!channel.Open("bench_ch")) {
    Fail("channel: opening both sides");
    return;
  }
  AppendFloor floor2152;
  // Beside events.wal, so that both files live in one directory.
  if (!floor2152.Open(
          Join(Join(channel.base_dir, u"VYN703_" + channel.channel), u"append.dat"),
          2152)) {
    Fail("channel: opening the append floor");
    return;
  }
  PeerVariants peer;
  if (HavePeer() && !OpenPeer(Narrow(channel.base_dir), &peer)) {
    Fail("channel: opening the SQLite peer");
    return;
  }

  // publish: a durable OX_Publish per call; one item per origin_seq.
  std::int64_t origin = 0;
  std::int64_t last_pub_seq = 0;
  Variant publish{"OX_Publish", [&](int batch) {
                    for (int i = 0; i < batch; ++i) {
                      ++origin;
                      std::int64_t seq = OX_Publish(
                          1, origin, 1000 + origin, origin % 2 ? 1 : -1, 1.5,
                          2.5, 0.0, 0.0, 3.0, 4.0);
                      if (seq != last_pub_seq + 1) return false;
                      last_pub_seq = seq;
                    }
                    return true;
                  }};
  Variant append{"append2152+fdatasync",
                 [&](int batch) { return floor2152.Run(batch); }};
  {
    std::vector<Variant> variants = {publish, append};
    std::vector<std::string> vs = {append.name};
    AddPeer(&variants, &vs, peer.insert);
    Timings timings = Interleave(variants, durable_batch, durable_rounds);
    if (timings.ok()) Report(MakeFigure("publish", timings, vs));
  }

  // poll: every published item in turn, then the idle case past the end.
  // Before the acks: a poll below the side's acknowledgement stops the
  // channel.
  TransactionFloor transaction_floor;
  if (!transaction_floor.Open(channel.base_dir,
                              u"Global\\" + channel.channel + u"_benchfloor")) {
    Fail("poll: opening the transaction floor");
    return;
  }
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
  {
    std::vector<Variant> variants = {poll, floor};
    std::vector<std::string> vs = {floor.name};
    AddPeer(&variants, &vs, peer.read_next);
    Timings timings = Interleave(variants, poll_batch, rounds);
    if (timings.ok()) Report(MakeFigure("poll", timings, vs));
  }
  {
    std::vector<Variant> variants = {idle, floor};
    std::vector<std::string> vs = {floor.name};
    AddPeer(&variants, &vs, peer.read_missing);
    Timings timings = Interleave(variants, poll_batch, rounds);
    if (timings.ok()) Report(MakeFigure("poll_idle", timings, vs));
  }
  // ack: side 1 acknowledges one more item per call.
  std::int64_t acked = 0;
  Variant ack{"OX_Ack", [&](int batch) {
                for (int i = 0; i < batch; ++i) {
                  if (acked >= last_pub_seq) return false;
                  if (OX_Ack(1, ++acked) != 1) return false;
                }
                return true;
              }};
  {
    std::vector<Variant> variants = {ack, append};
    std::vector<std::string> vs = {append.name};
    AddPeer(&variants, &vs, peer.update);
    Timings timings = Interleave(variants, durable_batch, durable_rounds);
    if (timings.ok()) Report(MakeFigure("ack", timings, vs));
  }

  if (HavePeer()) ClosePeer();
}

}  // namespace oravex_bench
