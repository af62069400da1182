// A helper that a host forks without exec keeps nothing of the host's side:
// once the host has exited or closed, the peer sees the side as not ready
// and a restarted host opens it, while the helper lives on. The helper's
// own calls on the inherited side fail without stopping the channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "oravex.h"
#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

constexpr char kHostIdentity[] = "host-1";

// args: base channel signal-prefix how ("exit" or "close"). Opens side 1,
// marks it ready and forks a helper, which waits for "<prefix>.release",
// publishes, closes and opens side 1 for itself, and writes both results
// to "<prefix>.published". The host then exits without closing, or closes
// and waits for "<prefix>.exit".
OX_CHILD_ROLE(forking_host) {
  const std::u16string base = FromUtf8String(args[0]);
  const std::u16string prefix = FromUtf8String(args[2]);
  std::int32_t opened = OX_Init(Ox(FromUtf8String(args[1])).c_str(), 1,
                                Ox(U16(kHostIdentity)).c_str(),
                                Ox(base).c_str());
  if (opened < 0) return ExitCodeOf(opened);
  std::int32_t ready = OX_Ready();
  if (ready != 1) return ExitCodeOf(ready);
  const pid_t helper = ::fork();
  if (helper < 0) return 90;
  if (helper == 0) {
    WriteWholeFile(prefix + u".helper", std::to_string(::getpid()));
    WriteWholeFile(prefix + u".forked", "");
    WaitForPath(prefix + u".release", 60000);
    const std::int64_t published = Publish(1, 1);
    OX_Close();
    const std::int32_t reopened = OX_Init(
        Ox(FromUtf8String(args[1])).c_str(), 1, Ox(U16(kHostIdentity)).c_str(),
        Ox(base).c_str());
    OX_Close();
    WriteWholeFile(prefix + u".published", std::to_string(published) + " " +
                                               std::to_string(reopened));
    WriteWholeFile(prefix + u".done", "");
    ::_exit(0);
  }
  if (!WaitForPath(prefix + u".forked", 30000)) return 91;
  if (args[3] == "close") {
    OX_Close();
    WriteWholeFile(prefix + u".closed", "");
    WaitForPath(prefix + u".exit", 60000);
  }
  return 0;
}

// args: base channel. Opens side 1 as the restarted host and closes it.
OX_CHILD_ROLE(restarted_host) {
  std::int32_t opened = OX_Init(Ox(FromUtf8String(args[1])).c_str(), 1,
                                Ox(U16(kHostIdentity)).c_str(),
                                Ox(FromUtf8String(args[0])).c_str());
  OX_Close();
  return ExitCodeOf(opened);
}

struct ForkCase {
  const char* label;
  const char* how;  // how the host lets go: "exit" or "close"
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.label; }

class ForkedChildTest : public ChannelTest,
                        public ::testing::WithParamInterface<ForkCase> {
 protected:
  void TearDown() override {
    // Both end by themselves on the way through; this covers a failure
    // before that.
    if (host_running_) KillChild(host_);
    std::string pid;
    if (!prefix_.empty() && ReadWholeFile(prefix_ + u".helper", &pid) &&
        !pid.empty() && !PathExists(prefix_ + u".done")) {
      ::kill(static_cast<pid_t>(std::stoi(pid)), SIGKILL);
    }
    ChannelTest::TearDown();
  }
  int WaitHost() {
    host_running_ = false;
    return WaitChild(host_);
  }
  std::u16string prefix_;
  Child host_;
  bool host_running_ = false;
};

TEST_P(ForkedChildTest, HelperKeepsNothingOfTheSide) {
  const ForkCase& c = GetParam();
  prefix_ = base_ + oravex::kPathSeparator + UniqueName("fork");
  host_ = SpawnChild("forking_host", {ToUtf8String(base_),
                                      ToUtf8String(channel_),
                                      ToUtf8String(prefix_), c.how});
  host_running_ = true;
  const bool exits = std::string(c.how) == "exit";
  if (exits) {
    ASSERT_EQ(WaitHost(), 0);
  } else {
    ASSERT_TRUE(WaitForPath(prefix_ + u".closed", 30000));
  }
  ASSERT_TRUE(PathExists(prefix_ + u".forked"));

  ASSERT_EQ(Open(2), 1);
  std::int64_t log_stamp = 0, region_stamp = 0, last_pub_seq = -1;
  std::int32_t peer_ready = -1;
  ASSERT_EQ(OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready), 1);
  EXPECT_EQ(peer_ready, 0);

  Child restarted = SpawnChild(
      "restarted_host", {ToUtf8String(base_), ToUtf8String(channel_)});
  const std::int64_t reopened = ResultOf(WaitChild(restarted));
  EXPECT_TRUE(reopened == 1 || reopened == 2) << reopened;

  // The helper's call on what it inherited fails as one with no side open,
  // and records nothing; once closed, it opens the side as its own.
  ASSERT_TRUE(WriteWholeFile(prefix_ + u".release", ""));
  ASSERT_TRUE(WaitForPath(prefix_ + u".done", 30000));
  std::string published;
  ASSERT_TRUE(ReadWholeFile(prefix_ + u".published", &published));
  EXPECT_EQ(published, std::to_string(OX_E_IO) + " 2");
  ASSERT_EQ(OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready), 1);
  EXPECT_EQ(last_pub_seq, 0);

  if (!exits) {
    ASSERT_TRUE(WriteWholeFile(prefix_ + u".exit", ""));
    EXPECT_EQ(WaitHost(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ForkedChildTest,
                         ::testing::Values(ForkCase{"HostExits", "exit"},
                                           ForkCase{"HostCloses", "close"}),
                         [](const auto& info) {
                           return std::string(info.param.label);
                         });

// ---- A fork while another thread is inside a call ----

constexpr int kForks = 30;
constexpr int kChildWaitMs = 20000;

// What a child forked mid-call reports as its exit code: 0 when its call on
// the inherited side failed with -1, its close returned and its registry
// call worked.
int ChildOfBusyHost(const std::u16string& base, const std::u16string& account,
                    int fork_number) {
  const std::int64_t published = Publish(1, 1);
  OX_Close();
  const std::int32_t reserved = OX_MagicReservation(
      Ox(account).c_str(), Ox(u"child-" + FromUtf8String(std::to_string(
                                              fork_number))).c_str(),
      1, 1, Ox(base).c_str(), 1);
  if (published != OX_E_IO) return 2;
  return reserved > 0 ? 0 : 3;
}

// The child's exit code, or -1 when it did not end in time (it is killed).
int WaitForked(pid_t child) {
  for (int waited = 0; waited < kChildWaitMs; ++waited) {
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (ended < 0) return -1;
    SleepMs(1);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

// A threaded host, as Python's multiprocessing makes one: a worker thread
// publishes, acknowledges and reserves without pause while the main thread
// forks. A fork waits for the running call, so every child finds both
// process-wide locks free; the parent goes on unaffected.
TEST_F(ChannelTest, ForkWhileAnotherThreadIsInACall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes' allocators are not fork-safe in "
                  "a threaded process: a child can hang in malloc while "
                  "another thread held the allocator's lock";
#endif
  ASSERT_EQ(Open(1), 1);
  const std::u16string account = UniqueAccount();
  std::atomic<bool> stop{false};
  std::atomic<int> worker_failures{0};
  std::atomic<std::int64_t> published{0};
  std::thread worker([&] {
    for (std::int64_t origin = 1; !stop.load() && origin < 10000; ++origin) {
      if (Publish(1, origin) != origin || OX_Ack(1, origin) != 1 ||
          OX_MagicReservation(
              Ox(account).c_str(),
              Ox(u"parent-" + FromUtf8String(std::to_string(origin))).c_str(),
              1, 1, Ox(base_).c_str(), 1) <= 0) {
        worker_failures.fetch_add(1);
        return;
      }
      published.store(origin);
    }
  });
  std::vector<int> results;
  for (int i = 0; i < kForks && worker_failures.load() == 0; ++i) {
    while (published.load() < i) SleepMs(1);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(ChildOfBusyHost(base_, account, i));
    ASSERT_GT(child, 0);
    results.push_back(WaitForked(child));
  }
  stop.store(true);
  worker.join();
  EXPECT_EQ(worker_failures.load(), 0);
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], 0) << "child " << i
                             << (results[i] < 0 ? " hung or died" : "");
  }
  // The parent's side still works, with every publication in place.
  const std::int64_t last = published.load();
  EXPECT_EQ(Publish(1, last + 1), last + 1);
}

}  // namespace
}  // namespace oravex_test
