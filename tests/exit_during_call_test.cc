// A host that returns from main while other threads of it are still making
// calls: at exit the process gives up its side, and the registry its
// indexes, only while no call is running, so a running call never meets an
// unmapped region or a freed index, the process ends normally, and what it
// stored opens again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "oravex.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

constexpr int kRounds = 10;

// args: base channel. Opens side 1, starts a thread that reads the region
// through OX_Info and OX_Poll without pause, and returns from main once the
// thread is under way. Writes nothing, so no record is cut short at exit.
OX_CHILD_ROLE(exit_while_calling) {
  if (OX_Init(Ox(FromUtf8String(args[1])).c_str(), 1, Ox("desk-1").c_str(),
              Ox(FromUtf8String(args[0])).c_str()) < 0) {
    return 2;
  }
  static std::atomic<int> calls{0};
  std::thread([] {
    for (;;) {
      std::int64_t log_stamp = 0, region_stamp = 0, last_pub_seq = 0;
      std::int32_t peer_ready = 0;
      (void)OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready);
      Polled polled;
      (void)Poll(1, 0, &polled);
      calls.fetch_add(1);
    }
  }).detach();
  while (calls.load() < 50) SleepMs(1);
  return 0;
}

TEST_F(ChannelTest, ExitWithAThreadInsideACallEndsNormally) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  OX_Close();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Child child = SpawnChild("exit_while_calling",
                             {ToUtf8String(base_), ToUtf8String(channel_)});
    ASSERT_EQ(WaitChild(child), 0) << "the host did not end normally";
  }
  // A thread that ended holding the channel mutex leaves it abandoned: the
  // first open may stop on that (-4); with every process gone the next one
  // rebuilds the region from the log.
  std::int32_t reopened = Open(1);
  if (reopened == OX_E_MUTEX) {
    OX_Close();
    reopened = Open(1);
  }
  ASSERT_EQ(reopened, 2);
  EXPECT_EQ(Region()->last_pub_seq, 1) << "the stored publication";
  EXPECT_EQ(Publish(1, 2), 2);
}

constexpr int kReservingThreads = 3;

std::int32_t Reserve(const std::string& base, const std::string& account,
                     const std::string& key) {
  return OX_MagicReservation(Ox(FromUtf8String(account)).c_str(),
                             Ox(FromUtf8String(key)).c_str(), 1, 1,
                             Ox(FromUtf8String(base)).c_str(), 1);
}

// args: base account. Starts threads that reserve new keys without pause,
// and returns from main once they are under way.
OX_CHILD_ROLE(exit_while_reserving) {
  static std::atomic<int> calls{0};
  static std::atomic<int> failures{0};
  const std::string base = args[0];
  const std::string account = args[1];
  for (int t = 0; t < kReservingThreads; ++t) {
    std::thread([base, account, t] {
      for (int i = 0;; ++i) {
        const std::string key =
            std::to_string(ProcessId()) + "-" + std::to_string(t) + "-" +
            std::to_string(i);
        if (Reserve(base, account, key) <= 0) failures.fetch_add(1);
        calls.fetch_add(1);
      }
    }).detach();
  }
  while (calls.load() < 200) SleepMs(1);
  return failures.load() == 0 ? 0 : 3;
}

TEST(ExitDuringCallTest, ExitWithThreadsInsideRegistryCallsEndsNormally) {
  const std::u16string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  const std::string account = ToUtf8String(UniqueAccount());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Child child =
        SpawnChild("exit_while_reserving", {ToUtf8String(base), account});
    EXPECT_EQ(WaitChild(child), 0) << "the host did not end normally";
  }
  // Every record that the hosts wrote is whole and binds its own number.
  const std::int32_t magic = Reserve(ToUtf8String(base), account, "after");
  RemoveTree(base);
  EXPECT_GT(magic, 0) << "the log no longer verifies";
}

}  // namespace
}  // namespace oravex_test
