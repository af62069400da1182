#include "demo_side.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "demo_codes.h"
#include "demo_files.h"
#include "oravex.h"

namespace oravex_demo {
namespace {

using Clock = std::chrono::steady_clock;

// The library refuses a publication more than this far ahead of either
// side's acknowledgement, and that refusal stops the channel.
constexpr std::int64_t kWindow = 16384;
// Each side keeps at most half the window of its own items above the lower
// of the two acknowledgements it knows, so the two sides together stay
// inside the window without seeing each other's count.
constexpr std::int64_t kOwnShare = kWindow / 2;
// A mutex time-out (-4) is retried this often before the side gives up.
constexpr int kMutexAttempts = 30;
// A side that makes no progress for this long gives up: its peer is gone.
constexpr auto kStallLimit = std::chrono::seconds(60);

// An item's values follow from its side and origin sequence alone, so a
// repeat is bit-for-bit the same call and a reader can check what arrived.
struct ItemValues {
  std::int64_t subject_id;
  std::int32_t direction;
  double value[6];
};

ItemValues ItemFor(int side, std::int64_t origin_seq) {
  double o = static_cast<double>(origin_seq);
  return {origin_seq,
          origin_seq % 2 == 1 ? 1 : -1,
          {o * 0.5, 1.0 + static_cast<double>(origin_seq % 9) * 0.25,
           static_cast<double>(side), static_cast<double>(origin_seq % 100),
           0.0, 1.0 / o}};
}

struct Polled {
  std::int64_t pub_seq = 0;
  std::int32_t side = 0;
  std::int64_t subject_id = 0;
  std::int32_t direction = 0;
  double value[6] = {};
};

bool Matches(const Polled& polled) {
  if (polled.side != 1 && polled.side != 2) return false;
  if (polled.subject_id < 1) return false;
  ItemValues expected = ItemFor(polled.side, polled.subject_id);
  if (polled.direction != expected.direction) return false;
  for (int i = 0; i < 6; ++i) {
    if (polled.value[i] != expected.value[i]) return false;
  }
  return true;
}

class SideRun {
 public:
  explicit SideRun(const SideOptions& options)
      : o_(options), peer_(3 - options.side) {}
  ~SideRun() { OX_Close(); }

  int Main();

 private:
  // Calls `call` again while it reports a mutex time-out; each attempt's
  // duration goes into `samples`.
  template <typename Call>
  auto Timed(std::vector<double>* samples, Call call) -> decltype(call()) {
    decltype(call()) result = 0;
    for (int attempt = 0; attempt < kMutexAttempts; ++attempt) {
      Clock::time_point start = Clock::now();
      result = call();
      samples->push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start)
              .count());
      if (result != OX_E_MUTEX) break;
      ++mutex_retries_;
    }
    return result;
  }

  // A call of the library that refused: its code, named, with a hint.
  bool Fail(const char* call, std::int64_t code) {
    std::fprintf(stderr, "side %d: %s returned %s\n", o_.side, call,
                 DescribeResult(code, EventLogPath(o_.base, o_.channel)
                                          .u8string())
                     .c_str());
    return false;
  }
  // A step of the demo's own that failed.
  bool FailStep(const char* what) {
    std::fprintf(stderr, "side %d: %s failed\n", o_.side, what);
    return false;
  }

  std::int64_t Publish(std::int64_t origin_seq) {
    ItemValues v = ItemFor(o_.side, origin_seq);
    return Timed(&publish_us_, [&] {
      return OX_Publish(o_.side, origin_seq, v.subject_id, v.direction,
                        v.value[0], v.value[1], v.value[2], v.value[3],
                        v.value[4], v.value[5]);
    });
  }

  [[nodiscard]] bool Start();
  [[nodiscard]] bool PublishNext();
  [[nodiscard]] bool PollAvailable(bool* progress);
  [[nodiscard]] bool Acknowledge();
  [[nodiscard]] bool SaveState();
  [[nodiscard]] bool FlushJournal();
  [[noreturn]] void CrashNow();
  bool CanPublish();
  void RefreshPeer();
  void CheckPeerReady();
  [[nodiscard]] bool WriteFigures();

  const SideOptions o_;
  const int peer_;
  OxText base_text_;

  int init_result_ = 0;
  std::int64_t log_stamp_ = 0;
  std::int64_t old_log_stamp_ = 0;  // the log before a renewal, if one came
  std::int64_t start_region_stamp_ = 0;
  std::int64_t start_last_ = 0;  // last_pub_seq when this run began

  SideState state_;
  StateWriter state_file_;
  std::ofstream journal_;
  std::string journal_pending_;  // processed lines not yet in the file
  bool acks_suppressed_ = false;

  std::int64_t next_origin_ = 1;
  std::int64_t last_origin_ = 0;  // this run's final origin_seq
  std::int64_t first_origin_ = 1;
  bool resent_lost_ = false;
  bool repeat_checked_ = false;
  std::int64_t first_pub_seq_ = 0;
  std::int64_t last_own_pub_seq_ = 0;
  std::deque<std::int64_t> own_pending_;  // own pub_seqs above the bound

  std::int64_t after_ = 0;        // last pub_seq read from the stream
  std::int64_t acked_ = 0;        // this side's acknowledgement
  std::int64_t processed_to_ = 0; // last pub_seq the application processed
  std::int64_t unacked_ = 0;
  std::int64_t peer_ack_ = 0;     // lower bound of the peer's acknowledgement
  std::int64_t peer_final_ = 0;
  std::int64_t last_subject_[3] = {0, 0, 0};

  std::int64_t redelivered_ = 0;
  std::int64_t out_of_order_ = 0;
  std::int64_t mismatches_ = 0;
  std::int64_t mutex_retries_ = 0;
  bool peer_ready_seen_ = false;
  std::int32_t peer_ready_last_ = 0;

  std::vector<double> publish_us_, poll_us_, ack_us_, other_us_;
};

bool SideRun::Start() {
  OxText channel, identity;
  std::string who = "oravex-demo side " + std::to_string(o_.side);
  if (!ToOxText(o_.channel, &channel) || !ToOxText(o_.base, &base_text_) ||
      !ToOxText(who, &identity)) {
    return FailStep("reading the arguments");
  }
  init_result_ = Timed(&other_us_, [&] {
    return OX_Init(channel.c_str(), o_.side, identity.c_str(),
                   base_text_.c_str());
  });
  if (init_result_ != 1 && init_result_ != 2) {
    return Fail("OX_Init", init_result_);
  }
  std::int32_t ready = Timed(&other_us_, [] { return OX_Ready(); });
  if (ready != 1) return Fail("OX_Ready", ready);
  std::int32_t peer_ready = 0;
  std::int32_t info = Timed(&other_us_, [&] {
    return OX_Info(&log_stamp_, &start_region_stamp_, &start_last_,
                   &peer_ready);
  });
  if (info != 1) return Fail("OX_Info", info);
  peer_ready_seen_ = peer_ready == 1;

  // What the previous run of this side was about to do when it stopped.
  SideState previous;
  bool resumed = ReadState(StatePath(o_.base, o_.side), &previous);
  if (resumed && previous.log_stamp != 0 && previous.log_stamp != log_stamp_) {
    // A new log (oxlog renew): its stream starts at pub_seq 1 and this
    // side's items at origin_seq 1, so nothing noted of the old log holds.
    // The old log's journal is kept beside the new one's.
    old_log_stamp_ = previous.log_stamp;
    previous.origin_intent = previous.ack_intent = 0;
    std::error_code error;
    std::filesystem::rename(JournalPath(o_.base, o_.side),
                            OldJournalPath(o_.base, o_.side, old_log_stamp_),
                            error);
    if (error) return FailStep("keeping the old log's journal");
  }

  // Make the acknowledgement it meant to make: the library then stands
  // exactly where our record says, and polling resumes from there.
  if (resumed && previous.ack_intent > 0) {
    std::int32_t ack = Timed(&ack_us_, [&] {
      return OX_Ack(o_.side, previous.ack_intent);
    });
    if (ack != 1) return Fail("OX_Ack on resume", ack);
    acked_ = previous.ack_intent;
  }
  after_ = acked_;

  // Did the publication it was about to make reach the channel? Asking
  // changes nothing; a lost one is sent again with the same values.
  std::int64_t last_published = 0;
  if (resumed && previous.origin_intent > 0) {
    ItemValues v = ItemFor(o_.side, previous.origin_intent);
    std::int64_t known = Timed(&other_us_, [&] {
      return OX_PublicationKnown(o_.side, previous.origin_intent,
                                 v.subject_id, v.direction, v.value[0],
                                 v.value[1], v.value[2], v.value[3],
                                 v.value[4], v.value[5]);
    });
    if (known < 0) return Fail("OX_PublicationKnown", known);
    last_published =
        known > 0 ? previous.origin_intent : previous.origin_intent - 1;
    resent_lost_ = known == 0;
  }
  first_origin_ = next_origin_ = last_published + 1;
  last_origin_ = last_published + o_.items;

  // The application's own record of what it has processed; whatever the
  // stream delivers again at or below it was handled before the restart.
  std::vector<JournalEntry> journal;
  if (!ReadJournal(JournalPath(o_.base, o_.side), &journal)) {
    return FailStep("reading the journal");
  }
  for (const JournalEntry& entry : journal) {
    processed_to_ = std::max(processed_to_, entry.pub_seq);
    if (entry.side == 1 || entry.side == 2) {
      last_subject_[entry.side] = entry.subject_id;
    }
  }
  journal_.open(JournalPath(o_.base, o_.side), std::ios::app);
  if (!journal_.is_open()) return FailStep("opening the journal");

  state_.run = o_.run;
  state_.log_stamp = log_stamp_;
  state_.origin_intent = last_published;
  state_.ack_intent = state_.ack_done = acked_;
  if (!state_file_.Open(StatePath(o_.base, o_.side)) || !SaveState()) {
    return FailStep("writing the state file");
  }
  RefreshPeer();
  return true;
}

bool SideRun::SaveState() { return state_file_.Write(state_); }

void SideRun::RefreshPeer() {
  SideState peer;
  if (!ReadState(StatePath(o_.base, peer_), &peer)) return;
  // Figures of another log say nothing about this one.
  if (peer.log_stamp != log_stamp_) return;
  peer_ack_ = std::max(peer_ack_, peer.ack_done);
  if (peer.run == o_.run && peer.final_pub_seq > 0) {
    peer_final_ = peer.final_pub_seq;
  }
}

bool SideRun::CanPublish() {
  std::int64_t bound = std::min(acked_, peer_ack_);
  while (!own_pending_.empty() && own_pending_.front() <= bound) {
    own_pending_.pop_front();
  }
  // Items from before this run above the bound may be ours; count them all.
  std::int64_t earlier = std::max<std::int64_t>(0, start_last_ - bound);
  return earlier + static_cast<std::int64_t>(own_pending_.size()) + 1 <=
         kOwnShare;
}

bool SideRun::PublishNext() {
  std::int64_t origin_seq = next_origin_;
  state_.origin_intent = origin_seq;
  if (!SaveState()) return FailStep("writing the state file");
  std::int64_t pub_seq = Publish(origin_seq);
  if (pub_seq < 1) return Fail("OX_Publish", pub_seq);
  if (!repeat_checked_) {
    // Sent again as a host would that lost the answer: the channel must
    // answer with the same pub_seq and add nothing.
    repeat_checked_ = true;
    std::int64_t again = Publish(origin_seq);
    if (again != pub_seq) return Fail("repeated OX_Publish", again);
    first_pub_seq_ = pub_seq;
  }
  own_pending_.push_back(pub_seq);
  last_own_pub_seq_ = pub_seq;
  ++next_origin_;
  ++state_.published;
  if (next_origin_ > last_origin_) {
    state_.final_pub_seq = pub_seq;
    if (!SaveState()) return FailStep("writing the state file");
  }
  return true;
}

bool SideRun::PollAvailable(bool* progress) {
  // Bounded, so that publishing and reading interleave.
  for (int round = 0; round < 256; ++round) {
    Polled p;
    std::int32_t got = Timed(&poll_us_, [&] {
      return OX_Poll(o_.side, after_, &p.pub_seq, &p.side, &p.subject_id,
                     &p.direction, &p.value[0], &p.value[1], &p.value[2],
                     &p.value[3], &p.value[4], &p.value[5]);
    });
    if (got == 0) return true;
    if (got != 1) return Fail("OX_Poll", got);
    *progress = true;
    after_ = p.pub_seq;
    ++unacked_;
    if (p.pub_seq <= processed_to_) {
      ++redelivered_;  // processed before the restart, not acknowledged then
    } else {
      if (!Matches(p)) ++mismatches_;
      std::int64_t& last = last_subject_[p.side == 2 ? 2 : 1];
      if (last != 0 && p.subject_id != last + 1) ++out_of_order_;
      last = p.subject_id;
      journal_pending_ += std::to_string(p.pub_seq) + ' ' +
                          std::to_string(p.side) + ' ' +
                          std::to_string(p.subject_id) + '\n';
      processed_to_ = p.pub_seq;
      ++state_.processed;
    }
    if (unacked_ >= o_.batch && !acks_suppressed_ && !Acknowledge()) {
      return false;
    }
  }
  return true;
}

bool SideRun::FlushJournal() {
  // One write per flush, and a reader drops an unterminated last line: a
  // side that dies mid-write leaves whole lines only.
  journal_.write(journal_pending_.data(),
                 static_cast<std::streamsize>(journal_pending_.size()));
  journal_.flush();
  journal_pending_.clear();
  return static_cast<bool>(journal_);
}

void SideRun::CrashNow() {
  acks_suppressed_ = true;
  bool progress = false;
  // Read up to our own last item, which no acknowledgement covers yet.
  while (after_ < last_own_pub_seq_ && PollAvailable(&progress)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)FlushJournal();
  state_.origin_intent = next_origin_;
  (void)SaveState();
  std::fflush(nullptr);
  std::_Exit(kCrashedOnPurpose);
}

bool SideRun::Acknowledge() {
  if (after_ == acked_) return true;
  // Processed before acknowledged: the journal must hold every item that
  // the acknowledgement covers.
  if (!FlushJournal()) return FailStep("writing the journal");
  state_.ack_intent = after_;
  if (!SaveState()) return FailStep("writing the state file");
  std::int32_t ack = Timed(&ack_us_, [&] { return OX_Ack(o_.side, after_); });
  if (ack != 1) return Fail("OX_Ack", ack);
  acked_ = after_;
  unacked_ = 0;
  state_.ack_done = acked_;
  if (!SaveState()) return FailStep("writing the state file");
  CheckPeerReady();
  return true;
}

void SideRun::CheckPeerReady() {
  std::int64_t log_stamp = 0, region_stamp = 0, last = 0;
  std::int32_t ready = 0;
  if (Timed(&other_us_, [&] {
        return OX_Info(&log_stamp, &region_stamp, &last, &ready);
      }) == 1) {
    peer_ready_last_ = ready;
    if (ready == 1) peer_ready_seen_ = true;
  }
}

bool SideRun::WriteFigures() {
  Report r;
  auto put = [&r](const char* key, std::int64_t value) {
    r[key] = std::to_string(value);
  };
  auto put_latency = [&r](const char* op, const std::vector<double>& us) {
    Latency l = Percentiles(us);
    char text[64];
    std::snprintf(text, sizeof text, "%zu %.1f %.1f", us.size(), l.median,
                  l.p99);
    r[op] = text;
  };
  put("init", init_result_);
  put("origin_first", first_origin_);
  put("origin_last", last_origin_);
  put("published", state_.published);
  put("pub_seq_first", first_pub_seq_);
  put("pub_seq_last", last_own_pub_seq_);
  put("start_last_pub_seq", start_last_);
  put("read_to", after_);
  put("acked", acked_);
  put("processed", state_.processed);
  put("redelivered", redelivered_);
  put("mismatches", mismatches_);
  put("out_of_order", out_of_order_);
  put("resent_lost", resent_lost_ ? 1 : 0);
  put("repeat_same", repeat_checked_ ? 1 : 0);
  put("mutex_retries", mutex_retries_);
  put("peer_ready_seen", peer_ready_seen_ ? 1 : 0);
  put("peer_ready_last", peer_ready_last_);
  put("log_stamp", log_stamp_);
  put("old_log_stamp", old_log_stamp_);
  put("region_stamp", start_region_stamp_);
  put_latency("latency_publish", publish_us_);
  put_latency("latency_poll", poll_us_);
  put_latency("latency_ack", ack_us_);
  return WriteReport(ReportPath(o_.base, o_.side), r);
}

int SideRun::Main() {
  if (!Start()) return 1;
  Clock::time_point last_progress = Clock::now();
  const std::filesystem::path stop = StopPath(o_.base);
  for (std::int64_t round = 1;; ++round) {
    std::error_code ignored;
    if (round % 8 == 0 && std::filesystem::exists(stop, ignored)) {
      std::fflush(nullptr);
      std::_Exit(kStoppedOnRequest);
    }
    bool progress = false;
    if (next_origin_ <= last_origin_) {
      if (CanPublish()) {
        if (!PublishNext()) return 1;
        if (state_.published == o_.crash_after) CrashNow();
        progress = true;
      } else {
        RefreshPeer();
      }
    }
    if (!PollAvailable(&progress)) return 1;
    if (peer_final_ == 0) RefreshPeer();
    if (next_origin_ > last_origin_ && peer_final_ > 0 &&
        after_ >= std::max(last_own_pub_seq_, peer_final_)) {
      break;
    }
    if (progress) {
      last_progress = Clock::now();
      continue;
    }
    // Caught up: acknowledge what is read, so the peer is not held back
    // by a part-filled batch.
    if (!Acknowledge()) return 1;
    if (Clock::now() - last_progress > kStallLimit) {
      FailStep("waiting for the peer");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!Acknowledge()) return 1;
  CheckPeerReady();
  if (!WriteFigures()) {
    FailStep("writing the report");
    return 1;
  }
  return mismatches_ == 0 && out_of_order_ == 0 ? 0 : 1;
}

}  // namespace

Latency Percentiles(std::vector<double> samples) {
  Latency l;
  if (samples.empty()) return l;
  std::sort(samples.begin(), samples.end());
  auto at = [&samples](double q) {
    std::size_t index = static_cast<std::size_t>(
        q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
  };
  l.median = at(0.5);
  l.p99 = at(0.99);
  return l;
}

int RunSide(const SideOptions& options) {
  SideRun run(options);
  return run.Main();
}

}  // namespace oravex_demo
