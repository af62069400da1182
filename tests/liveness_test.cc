// OX_Ready, OX_Info and the peer's ready marker as another process sees it.
#include <gtest/gtest.h>

#include "channel/side_context.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/fault_platform.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// args: base channel side identity signal-prefix. Opens and marks the side
// ready, then steps through "<prefix>.close" and "<prefix>.exit".
OX_CHILD_ROLE(ready_peer) {
  std::u16string prefix = FromUtf8String(args[4]);
  // The arguments arrive base first, but OX_Init takes the channel, side and identity first and
  // the base last, hence the crossed indices.
  std::int32_t opened =
      OX_Init(Ox(FromUtf8String(args[1])).c_str(), std::stoi(args[2]),
              Ox(FromUtf8String(args[3])).c_str(),
              Ox(FromUtf8String(args[0])).c_str());
  // A failed open's code stands in for the result of OX_Ready, so the parent finds the ready file
  // either way and its wait ends at once. StartReadyPeer checks only that the file exists; the
  // code itself also goes into the exit status.
  std::int32_t ready = opened < 0 ? opened : OX_Ready();
  WriteWholeFile(prefix + u".ready", std::to_string(ready));
  if (ready != 1) return ExitCodeOf(ready);
  WaitForPath(prefix + u".close", 60000);
  // The side is closed while the process lives on until the exit file appears, so the parent can
  // tell a released marker from a dead process.
  OX_Close();
  WriteWholeFile(prefix + u".closed", "");
  WaitForPath(prefix + u".exit", 60000);
  return 0;
}

// The -99 values are ones no test expects from a call, so a field that still holds -99 was not
// written.
struct Info {
  std::int64_t log_stamp = -99, region_stamp = -99, last_pub_seq = -99;
  std::int32_t peer_ready = -99;
};

std::int32_t GetInfo(Info* info) {
  return OX_Info(&info->log_stamp, &info->region_stamp, &info->last_pub_seq,
                 &info->peer_ready);
}

class LivenessTest : public ChannelTest {
 protected:
  // Starts the child on the given side of this test's channel and returns once it has reported.
  // The caller gets the prefix to drive the close and exit steps. EXPECT is used because ASSERT
  // needs a function that returns void.
  Child StartReadyPeer(int side, std::u16string* prefix) {
    *prefix = base_ + oravex::kPathSeparator + UniqueName("peer");
    Child child = SpawnChild("ready_peer", {ToUtf8String(base_), ToUtf8String(channel_),
                                            std::to_string(side), "peer", ToUtf8String(*prefix)});
    EXPECT_TRUE(WaitForPath(*prefix + u".ready", 30000));
    return child;
  }
  std::int32_t PeerReady() {
    Info info;
    EXPECT_EQ(GetInfo(&info), 1);
    return info.peer_ready;
  }
};

TEST_F(LivenessTest, ReadyCreatesAndHoldsTheMarker) {
  ASSERT_EQ(Open(1), 1);
  EXPECT_FALSE(PathExists(SideFile(1, ".ready")));
  ASSERT_EQ(OX_Ready(), 1);
  EXPECT_EQ(FileSizeOf(SideFile(1, ".ready")), 0);
  // The second OX_Ready must keep the handle it has: a reopened marker could be seen as released
  // for a moment.
  oravex::NativeHandle held = oravex::TheSideContext().ready_file.get();
  EXPECT_EQ(OX_Ready(), 1);
  EXPECT_EQ(oravex::TheSideContext().ready_file.get(), held);
}

TEST_F(LivenessTest, PeerIsReadyWhileItsProcessHoldsTheMarker) {
  ASSERT_EQ(Open(2), 1);
  EXPECT_EQ(PeerReady(), 0);  // no marker file yet
  std::u16string prefix;
  Child child = StartReadyPeer(1, &prefix);
  EXPECT_EQ(PeerReady(), 1);
  ASSERT_TRUE(WriteWholeFile(prefix + u".close", ""));
  ASSERT_TRUE(WaitForPath(prefix + u".closed", 30000));
  EXPECT_EQ(PeerReady(), 0);  // the file stays, nobody holds it
  EXPECT_TRUE(PathExists(SideFile(1, ".ready")));
  ASSERT_TRUE(WriteWholeFile(prefix + u".exit", ""));
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(LivenessTest, PeerKilledIsNotReady) {
  ASSERT_EQ(Open(2), 1);
  std::u16string prefix;
  Child child = StartReadyPeer(1, &prefix);
  EXPECT_EQ(PeerReady(), 1);
  // The child never reaches OX_Close here, so readiness has to end with the process itself.
  KillChild(child);
  EXPECT_EQ(PeerReady(), 0);
}

TEST_F(LivenessTest, MarkerHeldByAnotherProgramLooksReadyAndBlocksReady) {
  ASSERT_EQ(Open(2), 1);
  ASSERT_EQ(OX_Ready(), 1);
  OX_Close();
  oravex::UniqueFile holder;
  bool created = false;
  ASSERT_EQ(oravex::platform::OpenFile(
                SideFile(1, ".ready").c_str(), oravex::FilePurpose::kLease,
                oravex::FileDisposition::kOpenAlways, holder.out(), &created),
            oravex::PlatformStatus::kOk);
  // The result is 2 and not 1 because the log from the first open is found again.
  ASSERT_EQ(Open(2), 2);
  EXPECT_EQ(PeerReady(), 1);  // though side 1 is not open anywhere
  OX_Close();
  ASSERT_EQ(Open(1), 1);
  // A marker that cannot be taken stops the channel: the code is returned, stays in the region as
  // its fault, and no handle is kept.
  EXPECT_EQ(OX_Ready(), -5);
  EXPECT_EQ(Region()->fault, -5);
  EXPECT_EQ(oravex::TheSideContext().ready_file.get(), oravex::kNoHandle);
}

TEST_F(LivenessTest, InfoReportsTheStampsAndSurvivesARebuild) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  Info first;
  ASSERT_EQ(GetInfo(&first), 1);
  EXPECT_EQ(first.last_pub_seq, 1);
  EXPECT_EQ(first.log_stamp, Region()->log_stamp);
  EXPECT_EQ(first.region_stamp, Region()->region_stamp);
  EXPECT_EQ(first.peer_ready, 0);
  OX_Close();
  // The pause lets the system clock move on, as the last check needs the second region stamp to be
  // strictly greater than the first.
  SleepMs(20);
  ASSERT_EQ(Open(1), 2);
  Info second;
  ASSERT_EQ(GetInfo(&second), 1);
  EXPECT_EQ(second.log_stamp, first.log_stamp);
  EXPECT_EQ(second.last_pub_seq, 1);
  EXPECT_GT(second.region_stamp, first.region_stamp);
}

TEST_F(LivenessTest, FaultedChannelAnswersWithTheFaultAndKeepsTheMarker) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(OX_Ready(), 1);
  // Nothing has been published, so an acknowledgement of 3 points past the end. The fault stays,
  // and later calls answer -3 as well.
  ASSERT_EQ(OX_Ack(1, 3), -3);  // stops the channel
  Info info;
  EXPECT_EQ(GetInfo(&info), -3);
  EXPECT_EQ(info.log_stamp, -99);
  EXPECT_EQ(info.peer_ready, -99);
  EXPECT_EQ(OX_Ready(), -3);
  EXPECT_NE(oravex::TheSideContext().ready_file.get(), oravex::kNoHandle);
}

// Memory that runs out while the peer is probed fails the call before any
// output is written.
TEST_F(LivenessTest, InfoOutOfMemoryInTheProbeWritesNothing) {
  ASSERT_EQ(Open(1), 1);
  int opens = 0;
  {
    // A first run without faults counts the opens of one successful OX_Info. If it counts 3, the
    // second run fails the third.
    FaultPlatform counting;
    Info untouched;
    ASSERT_EQ(GetInfo(&untouched), 1);
    opens = counting.Calls(FaultOp::kOpenFile);
  }
  Info info;
  std::vector<PlatformCall> calls;
  {
    FaultPlatform faults;
    faults.StartRecording();
    // The probe's open is the call's last (the log may be taken back
    // without one).
    faults.Arm(FaultOp::kOpenFile, opens, FaultKind::kOutOfMemory, false);
    EXPECT_EQ(GetInfo(&info), -1);
    EXPECT_EQ(faults.Fired(), 1);
    calls = faults.StopRecording();
  }
  bool probed = false;
  for (const PlatformCall& call : calls) {
    // Fired() is 1, so one call at most is marked failed, and its path shows whether the fault hit
    // the other side's marker.
    if (call.failed) probed = call.path == SideFile(2, ".ready");
  }
  EXPECT_TRUE(probed) << "the fault did not hit the probe";
  EXPECT_EQ(info.log_stamp, -99);
  EXPECT_EQ(info.region_stamp, -99);
  EXPECT_EQ(info.last_pub_seq, -99);
  EXPECT_EQ(info.peer_ready, -99);
  // Running out of memory does not stop the channel, so the same call succeeds once the fault is
  // gone.
  EXPECT_EQ(Region()->fault, 0);
  EXPECT_EQ(GetInfo(&info), 1);
}

TEST_F(LivenessTest, NullOutputIsInvalidAndWritesNothing) {
  ASSERT_EQ(Open(1), 1);
  // The null sits behind a valid first pointer in both calls, so an untouched a shows that the
  // pointers are checked before the first write.
  std::int64_t a = -99, b = -99, c = -99;
  std::int32_t d = -99;
  EXPECT_EQ(OX_Info(&a, &b, &c, nullptr), -7);
  EXPECT_EQ(OX_Info(&a, nullptr, &c, &d), -7);
  EXPECT_EQ(a, -99);
  EXPECT_EQ(d, -99);
}

TEST(NoSideReadyTest, ReadyWithoutASideCreatesNothing) {
  // Drops a side that an earlier test in this process may have left open.
  OX_Close();
  EXPECT_EQ(OX_Ready(), -1);
}

}  // namespace
}  // namespace oravex_test
