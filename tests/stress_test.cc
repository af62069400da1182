// Load: two processes, each with several threads calling every channel
// export at once while other threads use the registry. Bounded by a count
// of items and a time budget; checks the stream's order, the
// acknowledgement bounds and the registry's uniqueness as it goes, and
// compares what both processes saw at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMaxItemsPerSide = 3000;
// A side that has not published all its items by then ends its run early.
constexpr auto kPublishBudget = std::chrono::seconds(12);
// Only to turn a hang into a failure; never a measure of speed.
constexpr auto kHangGuard = std::chrono::seconds(90);
constexpr std::uint32_t kPeerWaitMs = 90000;
constexpr int kRegistryThreads = 2;
constexpr int kRegistryKeys = 24;
constexpr int kRegistryPasses = 3;

// An item carries its side and origin sequence, so any reader can check
// it; the last item of a side has direction -1.
Item ItemOf(int side, std::int64_t origin, bool last) {
  Item item;
  item.subject_id = side * 1000000 + origin;
  item.direction = last ? -1 : 1;
  item.value1 = static_cast<double>(origin);
  item.value2 = side + 0.5;
  item.value3 = 0;
  return item;
}

std::u16string DoneFile(const std::u16string& base, int side) {
  return base + oravex::kPathSeparator + u"stress" +
         static_cast<char16_t>(u'0' + side) + u".done";
}

std::u16string ResultsFile(const std::u16string& base) {
  return base + oravex::kPathSeparator + u"stress2.results";
}

// One process's side of the run.
class SideRun {
 public:
  SideRun(std::u16string base, std::u16string channel, int side,
          std::u16string account)
      : base_(std::move(base)),
        channel_(std::move(channel)),
        side_(side),
        account_(std::move(account)) {}

  // Runs every thread to its end. Returns "" or the first failure.
  std::string Run();

  // One line "pub_seq side origin" per item, in the order received.
  const std::string& stream() const { return stream_; }
  // The number each registry key was given in this process.
  const std::map<int, std::int32_t>& registry() const { return bound_; }

 private:
  struct Latest {
    std::int64_t origin = 0;
    std::int64_t pub_seq = 0;
    Item item;
  };

  void Publisher();
  void Poller();
  void Watcher();
  void Asker();
  void Reserver(int thread);
  // Records what a registry call answered for `key`; names the rule that
  // the answer breaks, or "".
  std::string Bind(int key, std::int32_t result);

  // Keeps the first failure and stops every thread.
  void Fail(const std::string& what);
  bool Stopping() const { return stopping_.load(); }
  bool TimedOut() const { return Clock::now() - start_ > kHangGuard; }

  // Calls `call` again while the channel mutex was not obtained in time,
  // which leaves the channel running.
  template <typename Call>
  std::int64_t Retry(Call call) {
    std::int64_t result;
    while ((result = call()) == OX_E_MUTEX && !Stopping() && !TimedOut()) {
      SleepMs(1);
    }
    return result;
  }

  const std::u16string base_;
  const std::u16string channel_;
  const int side_;
  const std::u16string account_;
  const Clock::time_point start_ = Clock::now();

  std::atomic<bool> stopping_{false};
  std::atomic<bool> stream_done_{false};
  std::atomic<std::int64_t> acked_{0};
  std::mutex mutex_;  // guards failure_, latest_, bound_ and owner_
  std::string failure_;
  Latest latest_;
  std::map<int, std::int32_t> bound_;
  std::map<std::int32_t, int> owner_;
  std::vector<std::int64_t> published_;  // pub_seq by origin - 1
  std::string stream_;
  std::map<std::int64_t, std::int64_t> received_;  // own origin -> pub_seq
};

void SideRun::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_.empty()) {
    failure_ = "side " + std::to_string(side_) + ": " + what;
  }
  stopping_ = true;
}

void SideRun::Publisher() {
  std::int64_t previous = 0;
  for (std::int64_t origin = 1; !Stopping(); ++origin) {
    const bool last = origin == kMaxItemsPerSide ||
                      Clock::now() - start_ > kPublishBudget;
    const Item item = ItemOf(side_, origin, last);
    // Only this thread publishes for the side, so the item is the next one.
    std::int64_t known = Retry([&] { return PublicationKnown(side_, origin, item); });
    if (known != 0) return Fail("not yet published, known as " + std::to_string(known));
    std::int64_t seq = Retry([&] { return Publish(side_, origin, item); });
    if (seq <= previous) {
      return Fail("publish of " + std::to_string(origin) + " gave " + std::to_string(seq));
    }
    previous = seq;
    published_.push_back(seq);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latest_ = Latest{origin, seq, item};
    }
    if (origin % 3 == 0) {
      // A host that lost the result sends the item again.
      std::int64_t again = Retry([&] { return Publish(side_, origin, item); });
      if (again != seq) return Fail("repeat gave " + std::to_string(again));
      known = Retry([&] { return PublicationKnown(side_, origin, item); });
      if (known != seq) return Fail("published, known as " + std::to_string(known));
    }
    if (last) return;
  }
}

void SideRun::Poller() {
  std::int64_t after = 0;
  std::int64_t next_origin[3] = {0, 1, 1};
  bool ended[3] = {true, false, false};
  std::ostringstream stream;
  while (!(ended[1] && ended[2]) && !Stopping()) {
    if (TimedOut()) return Fail("stream incomplete at the hang guard");
    Polled polled;
    const std::int64_t got = Retry([&] { return Poll(side_, after, &polled); });
    if (got == 0) {
      SleepMs(1);
      continue;
    }
    if (got != 1) return Fail("poll after " + std::to_string(after) + " gave " + std::to_string(got));
    // The merged stream: every pub_seq once, in order; each side's items
    // in their own order, as published.
    if (polled.pub_seq != after + 1) return Fail("poll skipped to " + std::to_string(polled.pub_seq));
    const int from = polled.side;
    if (from != 1 && from != 2) return Fail("item of side " + std::to_string(from));
    const std::int64_t origin = polled.subject_id - from * 1000000;
    if (ended[from] || origin != next_origin[from]) {
      return Fail("out of order: side " + std::to_string(from) + " origin " + std::to_string(origin));
    }
    const Item expected = ItemOf(from, origin, polled.direction == -1);
    if (polled.direction != 1 && polled.direction != -1) return Fail("bad direction");
    if (polled.values[0] != expected.value1 || polled.values[1] != expected.value2 ||
        polled.values[2] != expected.value3 || polled.values[3] != expected.value4 ||
        polled.values[4] != expected.value5 || polled.values[5] != expected.value6) {
      return Fail("values of " + std::to_string(polled.pub_seq) + " changed");
    }
    ++next_origin[from];
    ended[from] = polled.direction == -1;
    if (from == side_) received_[origin] = polled.pub_seq;
    stream << polled.pub_seq << ' ' << from << ' ' << origin << '\n';
    after = polled.pub_seq;
    if (after % 7 == 0 || (ended[1] && ended[2])) {
      const std::int64_t acked = Retry([&] { return OX_Ack(side_, after); });
      if (acked != 1) return Fail("ack of " + std::to_string(after) + " gave " + std::to_string(acked));
      acked_ = after;
    }
  }
  stream_ = stream.str();
}

void SideRun::Watcher() {
  if (Retry([] { return OX_Ready(); }) != 1) return Fail("ready refused");
  std::int64_t first_log_stamp = 0, first_region_stamp = 0, previous_last = 0;
  for (int round = 0; !stream_done_ && !Stopping(); ++round) {
    const std::int64_t acked_before = acked_;
    std::int64_t log_stamp = 0, region_stamp = 0, last = 0;
    std::int32_t peer_ready = -1;
    const std::int64_t info = Retry([&] {
      return OX_Info(&log_stamp, &region_stamp, &last, &peer_ready);
    });
    if (info != 1) return Fail("info gave " + std::to_string(info));
    if (round == 0) {
      first_log_stamp = log_stamp;
      first_region_stamp = region_stamp;
    }
    // One log and one region throughout; the stream only grows, and never
    // falls behind what this side has acknowledged.
    if (log_stamp != first_log_stamp || region_stamp != first_region_stamp) {
      return Fail("stamps changed during the run");
    }
    if (last < previous_last || last < acked_before) {
      return Fail("last_pub_seq " + std::to_string(last) + " behind " +
                  std::to_string(previous_last) + " or ack " + std::to_string(acked_before));
    }
    if (peer_ready != 0 && peer_ready != 1) return Fail("peer_ready not 0 or 1");
    previous_last = last;
    if (round % 10 == 9 && Retry([] { return OX_Ready(); }) != 1) {
      return Fail("ready again refused");
    }
    SleepMs(1);
  }
}

void SideRun::Asker() {
  while (!stream_done_ && !Stopping()) {
    Latest latest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latest = latest_;
    }
    if (latest.origin > 0) {
      // Still the side's latest item, or overtaken by the publisher.
      const std::int64_t known = Retry([&] {
        return PublicationKnown(side_, latest.origin, latest.item);
      });
      if (known != latest.pub_seq && known != OX_E_INCONSISTENT) {
        return Fail("latest item known as " + std::to_string(known));
      }
    }
    // The item after it: not yet there, there and later in the stream, or
    // overtaken (or published as the side's last, with other values).
    const Item next = ItemOf(side_, latest.origin + 1, false);
    const std::int64_t known =
        Retry([&] { return PublicationKnown(side_, latest.origin + 1, next); });
    if (known != 0 && known != OX_E_INCONSISTENT && known <= latest.pub_seq) {
      return Fail("next item known as " + std::to_string(known));
    }
    SleepMs(1);
  }
}

void SideRun::Reserver(int thread) {
  const OxString account = Ox(account_);
  const OxString base = Ox(base_);
  for (int pass = 0; !Stopping() && (pass < kRegistryPasses || !stream_done_); ++pass) {
    if (TimedOut()) return Fail("registry still running at the hang guard");
    for (int i = 0; i < kRegistryKeys && !Stopping(); ++i) {
      // Each thread walks the keys in its own order; preferred numbers
      // collide on purpose, and some wrap from the largest number to 1.
      const int key = (i * (thread == 0 ? 5 : 7) + thread * 3) % kRegistryKeys;
      const std::int32_t preferred = key % 6 == 5 ? 2147483646 : 1 + key % 4;
      const std::int32_t allocate = pass == 0 || key % 2 == 0 ? 1 : 0;
      const OxString key_text = Ox(("stress-key-" + std::to_string(key % 8)).c_str());
      std::int32_t result;
      while ((result = OX_MagicReservation(account.c_str(), key_text.c_str(),
                                           1 + key / 8, preferred, base.c_str(),
                                           allocate)) == OX_E_MUTEX &&
             !TimedOut()) {
      }
      if (result < 0 || (result == 0 && allocate == 1)) {
        return Fail("registry call for key " + std::to_string(key) + " gave " +
                    std::to_string(result));
      }
      const std::string broken = Bind(key, result);
      if (!broken.empty()) return Fail(broken);
    }
  }
}

std::string SideRun::Bind(int key, std::int32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto bound = bound_.find(key);
  if (bound != bound_.end()) {
    return result == bound->second ? "" : "key " + std::to_string(key) + " changed its number";
  }
  if (result == 0) return "";  // a lookup before any reservation
  if (owner_.count(result) != 0) {
    return "number " + std::to_string(result) + " bound to two keys";
  }
  bound_[key] = result;
  owner_[result] = key;
  return "";
}

std::string SideRun::Run() {
  const std::int32_t opened =
      OX_Init(Ox(channel_).c_str(), side_, Ox(side_ == 1 ? "desk" : "peer").c_str(),
              Ox(base_).c_str());
  if (opened != 1 || OX_Ready() != 1) {
    // The peer waits for this side's done file, so it is written anyway.
    (void)WriteWholeFile(DoneFile(base_, side_), "done");
    OX_Close();
    return "side " + std::to_string(side_) + ": init gave " + std::to_string(opened);
  }

  std::vector<std::thread> threads;
  threads.emplace_back([this] { Publisher(); });
  threads.emplace_back([this] { Watcher(); });
  threads.emplace_back([this] { Asker(); });
  for (int t = 0; t < kRegistryThreads; ++t) {
    threads.emplace_back([this, t] { Reserver(t); });
  }
  Poller();
  stream_done_ = true;
  threads[0].join();

  if (!Stopping()) {
    // Both sides stay open until both have read the whole stream, so the
    // peer's marker is held at this moment.
    std::int64_t log_stamp, region_stamp, last;
    std::int32_t peer_ready = 0;
    if (Retry([&] { return OX_Info(&log_stamp, &region_stamp, &last, &peer_ready); }) != 1 ||
        peer_ready != 1) {
      Fail("peer not reported ready while it waits");
    }
    // What the publisher was told is where the item arrived.
    for (std::size_t i = 0; i < published_.size(); ++i) {
      auto it = received_.find(static_cast<std::int64_t>(i) + 1);
      if (it == received_.end() || it->second != published_[i]) {
        Fail("origin " + std::to_string(i + 1) + " not received at its pub_seq");
        break;
      }
    }
  }
  if (!WriteWholeFile(DoneFile(base_, side_), "done") ||
      !WaitForPath(DoneFile(base_, 3 - side_), kPeerWaitMs)) {
    Fail("peer did not finish");
  }
  for (std::size_t i = 1; i < threads.size(); ++i) threads[i].join();
  OX_Close();
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::string RegistryText(const std::map<int, std::int32_t>& bound) {
  std::ostringstream text;
  for (const auto& [key, magic] : bound) text << key << ' ' << magic << '\n';
  return text.str();
}

// args: base channel account. Side 2 of the run; writes its failure (or
// nothing), then its stream, then its registry, separated by "--\n".
OX_CHILD_ROLE(stress_side_two) {
  SideRun run(FromUtf8String(args[0]), FromUtf8String(args[1]), 2, FromUtf8String(args[2]));
  const std::string failure = run.Run();
  const std::string results =
      failure + "\n--\n" + run.stream() + "--\n" + RegistryText(run.registry());
  return WriteWholeFile(ResultsFile(FromUtf8String(args[0])), results) && failure.empty() ? 0 : 1;
}

class StressTest : public ChannelTest {};

TEST_F(StressTest, TwoProcessesCallingEveryExportAtOnce) {
  const std::u16string account =
      U16(("7" + std::to_string(ProcessId()) + "31").c_str());
  Child child = SpawnChild("stress_side_two", {ToUtf8String(base_), ToUtf8String(channel_),
                                               ToUtf8String(account)});
  SideRun run(base_, channel_, 1, account);
  const std::string failure = run.Run();
  const int exit_code = WaitChild(child);
  EXPECT_EQ(failure, "");

  std::string results;
  ASSERT_TRUE(ReadWholeFile(ResultsFile(base_), &results)) << "exit code " << exit_code;
  const std::size_t first = results.find("\n--\n");
  const std::size_t second = results.find("--\n", first + 4);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(results.substr(0, first), "");
  EXPECT_EQ(exit_code, 0);

  // Both processes read one and the same stream, which holds both sides'
  // items up to their last.
  const std::string theirs = results.substr(first + 4, second - first - 4);
  EXPECT_EQ(run.stream(), theirs);
  std::istringstream lines(run.stream());
  std::int64_t seq, origin, items = 0;
  int side;
  while (lines >> seq >> side >> origin) ++items;
  EXPECT_GE(items, 2);

  // One number per key across both processes, and no number for two keys.
  std::map<int, std::int32_t> bound = run.registry();
  std::istringstream registry(results.substr(second + 3));
  int key;
  std::int32_t magic;
  while (registry >> key >> magic) {
    auto it = bound.find(key);
    if (it != bound.end()) {
      EXPECT_EQ(it->second, magic) << "key " << key;
    } else {
      bound[key] = magic;
    }
  }
  EXPECT_EQ(bound.size(), std::size_t{kRegistryKeys});
  std::map<std::int32_t, int> owners;
  for (const auto& [k, m] : bound) {
    EXPECT_TRUE(owners.emplace(m, k).second) << "number " << m;
  }
}

}  // namespace
}  // namespace oravex_test
