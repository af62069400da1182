// Opening, re-attaching and closing a side.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/log_format.h"
#include "channel/side_context.h"
#include "common/text16.h"
#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oravex::kLogHeaderSize;
using oravex::kLogRecordSize;

// args: base channel side identity [hold-until-path]
OX_CHILD_ROLE(open_side) {
  std::int32_t result =
      OX_Init(Ox(FromUtf8String(args[1])).c_str(), std::stoi(args[2]),
              Ox(FromUtf8String(args[3])).c_str(),
              Ox(FromUtf8String(args[0])).c_str());
  // The marker is written whatever OX_Init answered, so the parent can stop waiting; the side then
  // stays as it is until the parent creates the hold path or the wait runs out.
  if (args.size() > 4) {
    WriteWholeFile(FromUtf8String(args[4]) + u".opened", "");
    WaitForPath(FromUtf8String(args[4]), 60000);
  }
  OX_Close();
  return ExitCodeOf(result);
}

class OpenSideTest : public ChannelTest {
 protected:
  // Opens a side from a process of its own, because this process can have only one side open at a
  // time. Returns after the child has closed and exited, so only its registration in the log
  // remains.
  std::int64_t OpenInChild(int side, const std::u16string& identity) {
    Child child = SpawnChild("open_side", {ToUtf8String(base_), ToUtf8String(channel_),
                                           std::to_string(side), ToUtf8String(identity)});
    return ResultOf(WaitChild(child));
  }
};

TEST_F(OpenSideTest, FirstOpenCreatesTheChannelAndRegisters) {
  ASSERT_EQ(Open(1, u"desk-1"), 1);
  EXPECT_TRUE(PathExists(SideFile(1, ".lease")));
  EXPECT_EQ(LogSize(), kLogHeaderSize + kLogRecordSize);
  EXPECT_EQ(std::u16string(Region()->identity[1]), u"desk-1");
  std::string bytes = LogBytes();
  const auto* header = reinterpret_cast<const oravex::LogHeader*>(bytes.data());
  EXPECT_EQ(header->signature, oravex::kChannelSignature);
  EXPECT_GT(header->log_stamp, 0);
  EXPECT_EQ(header->format_version, 8u);
  EXPECT_EQ(header->header_size, 24u);
  EXPECT_EQ(Region()->log_stamp, header->log_stamp);

  // The peer opens from another process; the log grows by its registration.
  EXPECT_EQ(OpenInChild(2, u"desk-2"), 1);
  EXPECT_EQ(LogSize(), kLogHeaderSize + 2 * kLogRecordSize);
}

// Open answers 1 when it registers a side and 2 when it finds the side registered already. Only
// the first open here appends a record, so the log ends with one.
TEST_F(OpenSideTest, ReattachNeedsTheIdenticalIdentity) {
  ASSERT_EQ(Open(1, u"desk-1"), 1);
  OX_Close();
  EXPECT_EQ(Open(1, u"desk-1"), 2);
  OX_Close();
  // Letter case counts; the refusal does not stop the channel.
  EXPECT_EQ(Open(1, u"Desk-1"), -6);
  // A refused open leaves no region mapped, so the next Open needs no OX_Close before it.
  EXPECT_EQ(Region(), nullptr);
  EXPECT_EQ(Open(1, u"desk-1"), 2);
  EXPECT_EQ(Region()->fault, 0);
  EXPECT_EQ(LogSize(), kLogHeaderSize + kLogRecordSize);
}

TEST_F(OpenSideTest, SecondInitWhileOpenIsBusyAndKeepsTheSide) {
  ASSERT_EQ(Open(1), 1);
  EXPECT_EQ(Open(2), -5);
  // With nothing open a null argument gives -7, as NullArgumentsAreInvalid shows; -5 here means
  // that the open side is tested before the arguments.
  EXPECT_EQ(OX_Init(nullptr, 1, nullptr, nullptr), -5);
  EXPECT_EQ(Publish(1, 1), 1);
}

TEST_F(OpenSideTest, SideHeldByAnotherProcessIsBusy) {
  std::u16string hold = base_ + oravex::kPathSeparator + u"hold";
  Child child = SpawnChild("open_side", {ToUtf8String(base_), ToUtf8String(channel_), "1",
                                         "desk-1", ToUtf8String(hold)});
  // Open must not run before the child holds the side, or this process could take it first and
  // register it.
  ASSERT_TRUE(WaitForPath(hold + u".opened", 30000));
  std::int64_t size = LogSize();
  EXPECT_EQ(Open(1, u"desk-1"), -5);
  EXPECT_EQ(oravex::TheSideContext().side, 0);
  EXPECT_EQ(LogSize(), size);
  // Creating this path ends the child's wait. The child must have exited before the next Open,
  // which answers 2 because the child's registration as desk-1 is in the log.
  WriteWholeFile(hold, "");
  EXPECT_EQ(ResultOf(WaitChild(child)), 1);
  EXPECT_EQ(Open(1, u"desk-1"), 2);
}

// One set of OX_Init arguments and whether it is accepted. The name becomes part of the test's
// name, so googletest needs it unique and made of letters, digits or underscores.
struct ArgumentCase {
  const char* name;
  std::u16string channel;
  int side;
  std::u16string identity;
  bool accepted;
  bool pad_to_32 = false;
};

class InitArgumentTest : public ChannelTest,
                         public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(InitArgumentTest, AcceptsOrRefusesWithInvalidArgument) {
  const ArgumentCase& c = GetParam();
  // Kernel objects are named by the channel alone, so accepted names are
  // made unique to this test: "@" stands for the fixture's channel name.
  std::u16string channel = c.channel;
  // Only the first @ is replaced. In Az09-_@ the other six units leave at most 26 for the
  // fixture's name, or the result would pass the limit of 32.
  std::size_t at = channel.find(u'@');
  if (at != std::u16string::npos) channel.replace(at, 1, channel_);
  // Padding comes after the replacement, so the name has exactly 32 units whatever the length of
  // the fixture's name; resize would also cut a longer one.
  if (c.pad_to_32) channel.resize(32, u'Z');
  std::int32_t result = OX_Init(Ox(channel).c_str(), c.side,
                                Ox(c.identity).c_str(), Ox(base_).c_str());
  if (c.accepted) {
    EXPECT_EQ(result, 1);
    if (result == 1) {
      EXPECT_EQ(oravex::FieldLength(Region()->identity[c.side], 1024),
                c.identity.size());
    }
  } else {
    EXPECT_EQ(result, -7);
    EXPECT_FALSE(PathExists(base_ + oravex::kPathSeparator + u"VYN703_" + channel));
  }
}

std::u16string Units(std::size_t n, char16_t unit) { return std::u16string(n, unit); }

// Each refused case has one bad argument and is otherwise valid, so -7 can only come from that
// one. The limits are tested from both sides: 32 and 33 units of channel, 1023 and 1024 of
// identity, sides 0 and 3 around 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Limits, InitArgumentTest,
    ::testing::Values(
        ArgumentCase{"channel32", u"@", 1, u"id", true, true},
        ArgumentCase{"channel33", Units(33, u'c'), 1, u"id", false},
        ArgumentCase{"emptychannel", u"", 1, u"id", false},
        ArgumentCase{"period", u"a.b", 1, u"id", false},
        ArgumentCase{"blank", u"a b", 1, u"id", false},
        ArgumentCase{"slash", u"a/b", 1, u"id", false},
        ArgumentCase{"backslash", u"a\\b", 1, u"id", false},
        ArgumentCase{"nonascii", u"a\u00e9", 1, u"id", false},
        ArgumentCase{"allowed", u"Az09-_@", 2, u"id", true},
        ArgumentCase{"identity1023", u"@", 1, Units(1023, u'i'), true},
        ArgumentCase{"identity1024", u"@", 1, Units(1024, u'i'), false},
        ArgumentCase{"emptyidentity", u"@", 1, u"", false},
        ArgumentCase{"side0", u"@", 0, u"id", false},
        ArgumentCase{"side3", u"@", 3, u"id", false},
        ArgumentCase{"sideminus1", u"@", -1, u"id", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, NullArgumentsAreInvalid) {
  OxString channel = Ox(channel_), id = Ox("id"), base = Ox(base_);
  EXPECT_EQ(OX_Init(nullptr, 1, id.c_str(), base.c_str()), -7);
  EXPECT_EQ(OX_Init(channel.c_str(), 1, nullptr, base.c_str()), -7);
  EXPECT_EQ(OX_Init(channel.c_str(), 1, id.c_str(), nullptr), -7);
  EXPECT_EQ(OX_Init(channel.c_str(), 1, id.c_str(), Ox("").c_str()), -7);
  EXPECT_FALSE(PathExists(ChannelDir()));
}

TEST_F(ChannelTest, MissingParentOfBaseDirFails) {
  std::u16string base = base_ + oravex::kPathSeparator + u"missing" +
                        oravex::kPathSeparator + u"base";
  EXPECT_EQ(OX_Init(Ox(channel_).c_str(), 1, Ox("id").c_str(), Ox(base).c_str()), -1);
  EXPECT_FALSE(PathExists(base));
  EXPECT_EQ(oravex::TheSideContext().side, 0);
  EXPECT_TRUE(oravex::TheSideContext().channel_dir.empty());
}

TEST_F(ChannelTest, FileInPlaceOfChannelDirectoryIsBusy) {
  ASSERT_TRUE(WriteWholeFile(ChannelDir(), "not a directory"));
  EXPECT_EQ(Open(1), -5);
  EXPECT_EQ(Region(), nullptr);
}

TEST_F(ChannelTest, CloseIsHarmlessWhenNothingIsOpen) {
  OX_Close();
  OX_Close();
  ASSERT_EQ(Open(1), 1);
  OX_Close();
  OX_Close();
  EXPECT_EQ(oravex::TheSideContext().lease_file.get(), oravex::kNoHandle);
  EXPECT_EQ(Open(1), 2);
}

// OX_Close releases everything: no file or kernel object of the channel
// stays open in this process, however many calls the side made.
TEST_F(ChannelTest, CloseLeavesNothingOpen) {
  // Counted before Open, so that handles the test process holds anyway cancel out.
  const int before = OpenHandleCount();
  if (before < 0) GTEST_SKIP() << "the system does not count open handles";
  ASSERT_EQ(Open(1), 1);
  // Several publishes and a ready call, so that a handle leaked by each call or opened at first
  // use would show in the count.
  for (std::int64_t origin = 1; origin <= 3; ++origin) {
    ASSERT_EQ(Publish(1, origin), origin);
  }
  ASSERT_EQ(OX_Ready(), 1);
  OX_Close();
  EXPECT_EQ(OpenHandleCount(), before);
}

TEST(ProtocolTest, IsTenWithoutAnySide) { EXPECT_EQ(OX_Protocol(), 10); }

TEST_F(OpenSideTest, CopySettingsMustMatchThePeer) {
  ASSERT_EQ(Open(1, u"desk|REVERSE=0|STOPS=2"), 1);
  EXPECT_EQ(OpenInChild(2, u"peer|REVERSE=0|STOPS=2"), 1);
  // A peer without settings disagrees and stops the channel for both.
  EXPECT_EQ(OpenInChild(2, u"peer"), -6);
  // Unlike a changed identity, which also gives -6 but leaves the fault at 0, a settings mismatch
  // is stored in the shared region, so side 1 gets -6 from its next call although its own settings
  // are well formed.
  EXPECT_EQ(Region()->fault, -6);
  EXPECT_EQ(Publish(1, 1), -6);
}

TEST_F(OpenSideTest, NoSettingsOnEitherSideOpenNormally) {
  ASSERT_EQ(Open(1, u"desk"), 1);
  EXPECT_EQ(OpenInChild(2, u"peer"), 1);
  EXPECT_EQ(Region()->fault, 0);
}

TEST_F(OpenSideTest, MalformedOwnSettingsFailEvenWithoutAPeer) {
  EXPECT_EQ(Open(1, u"desk|STOPS=1"), -6);
  // No other process mapped the region, so its fault went with it.
  EXPECT_EQ(Open(1, u"desk|REVERSE=0|STOPS=1"), 1);
  // One record, and an answer of 1 rather than 2: the refused open had registered nothing.
  EXPECT_EQ(LogSize(), kLogHeaderSize + kLogRecordSize);
}

TEST_F(OpenSideTest, RegionIsRebuiltAfterEveryProcessClosed) {
  ASSERT_EQ(Open(1, u"desk"), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  ASSERT_EQ(OX_Ack(1, 1), 1);
  // A copy, not a reference, because the region is no longer mapped after OX_Close.
  oravex::ChannelState before = *Region();
  OX_Close();
  SleepMs(20);  // stamps have 100-ns units; make "newer" unambiguous
  ASSERT_EQ(Open(1, u"desk"), 2);
  const oravex::ChannelState& after = *Region();
  EXPECT_EQ(after.last_pub_seq, before.last_pub_seq);
  EXPECT_EQ(after.acked_seq[1], 1);
  // The log is the same file, so its stamp is kept, while the region is new and gets a later one.
  EXPECT_EQ(after.log_stamp, before.log_stamp);
  EXPECT_GT(after.region_stamp, before.region_stamp);
  EXPECT_EQ(after.fault, 0);
  // Compares every byte of ring[1], unused slots included, so the rebuild must leave those the
  // same as well.
  EXPECT_EQ(std::memcmp(&after.ring[1], &before.ring[1], sizeof after.ring[1]), 0);
  EXPECT_EQ(std::u16string(after.identity[1]), u"desk");
}

}  // namespace
}  // namespace oravex_test
