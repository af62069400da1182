// The channel mutex seen from the exports: a holder that outstays the wait,
// and a holder that dies.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// args: channel signal-path hold-ms ("die" to exit while holding)
OX_CHILD_ROLE(hold_channel_mutex) {
  std::u16string name = u"Global\\VYN703_LOCK_" + FromUtf8String(args[0]);
  oravex::NativeHandle mutex = oravex::kNoHandle;
  if (oravex::platform::CreateNamedMutex(name.c_str(), &mutex) !=
          oravex::PlatformStatus::kOk ||
      oravex::platform::WaitMutex(mutex, 5000) != oravex::PlatformStatus::kOk) {
    return 2;
  }
  WriteWholeFile(FromUtf8String(args[1]), "");
  if (args[2] == "die") return 0;  // ends holding it
  SleepMs(static_cast<std::uint32_t>(std::stoul(args[2])));
  oravex::platform::ReleaseMutex(mutex);
  oravex::platform::CloseMutex(mutex);
  return 0;
}

// args: base channel side identity: opens, makes one call, reports it.
OX_CHILD_ROLE(open_and_ack) {
  std::int32_t opened =
      OX_Init(Ox(FromUtf8String(args[1])).c_str(), std::stoi(args[2]),
              Ox(FromUtf8String(args[3])).c_str(),
              Ox(FromUtf8String(args[0])).c_str());
  std::int32_t result = opened < 0 ? opened : OX_Ack(std::stoi(args[2]), 0);
  OX_Close();
  return ExitCodeOf(result);
}

class ChannelMutexTest : public ChannelTest {
 protected:
  Child HoldMutex(const std::string& how, std::u16string* signal) {
    *signal = base_ + oravex::kPathSeparator + UniqueName("held");
    return SpawnChild("hold_channel_mutex",
                      {ToUtf8String(channel_), ToUtf8String(*signal), how});
  }
};

TEST_F(ChannelMutexTest, HolderPastTheWaitTimesOutWithoutAFault) {
  ASSERT_EQ(Open(1), 1);
  std::u16string signal;
  Child child = HoldMutex("3500", &signal);
  ASSERT_TRUE(WaitForPath(signal, 30000));
  EXPECT_EQ(Publish(1, 1), -4);
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(Region()->fault, 0);
  EXPECT_EQ(Publish(1, 1), 1);
}

// A publication that the region shows applied is delivered from the
// region without the mutex; a poll with nothing new still waits for it.
TEST_F(ChannelMutexTest, DeliveringPollIsServedWhileAnotherProcessHoldsIt) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  std::u16string signal;
  Child child = HoldMutex("3500", &signal);
  ASSERT_TRUE(WaitForPath(signal, 30000));
  Polled polled;
  EXPECT_EQ(Poll(1, 0, &polled), 1);
  EXPECT_EQ(polled.pub_seq, 1);
  EXPECT_EQ(Poll(1, 1, &polled), -4) << "nothing new: the locked path";
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(Region()->fault, 0);
}

// A holder that died is not seen by a poll served from the region, but by
// the next call that takes the mutex, and after that by every call.
TEST_F(ChannelMutexTest, AbandonedMutexIsSeenByTheNextLockedCall) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  std::u16string signal;
  Child child = HoldMutex("die", &signal);
  ASSERT_TRUE(WaitForPath(signal, 30000));
  EXPECT_EQ(WaitChild(child), 0);
  Polled polled;
  EXPECT_EQ(Poll(1, 0, &polled), 1);
  EXPECT_EQ(Region()->fault, 0);
  EXPECT_EQ(Poll(1, 1, &polled), -4);
  EXPECT_EQ(Region()->fault, -4);
  EXPECT_EQ(Poll(1, 0, &polled), -4) << "the fault stops the region's path too";
}

TEST_F(ChannelMutexTest, AbandonedMutexStopsTheChannelForBothSides) {
  ASSERT_EQ(Open(1, u"desk"), 1);
  std::u16string signal;
  Child child = HoldMutex("die", &signal);
  ASSERT_TRUE(WaitForPath(signal, 30000));
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(Publish(1, 1), -4);
  EXPECT_EQ(Region()->fault, -4);
  EXPECT_EQ(Publish(1, 1), -4);  // sticky
  Child peer = SpawnChild("open_and_ack", {ToUtf8String(base_), ToUtf8String(channel_),
                                           "2", "peer"});
  EXPECT_EQ(ResultOf(WaitChild(peer)), -4);
  // Once every process has closed, the region is rebuilt from the log.
  OX_Close();
  ASSERT_EQ(Open(1, u"desk"), 2);
  EXPECT_EQ(Region()->fault, 0);
  EXPECT_EQ(Publish(1, 1), 1);
}

// A mutex lives while some process has it open: a holder that dies while
// nobody else has the channel open leaves nothing that stops the next host.
TEST_F(ChannelMutexTest, LoneHolderThatDiedLeavesNoFault) {
  std::u16string signal;
  Child child = HoldMutex("die", &signal);
  ASSERT_TRUE(WaitForPath(signal, 30000));
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(Open(1, u"desk"), 1);
  EXPECT_EQ(Region()->fault, 0);
}

}  // namespace
}  // namespace oravex_test
