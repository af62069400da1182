// oxlog's live view of a channel that two host processes are using: what
// it reports while both run, and that it never makes a host's call fail.
#include <gtest/gtest.h>

#include <string>

#include "live_channel.h"
#include "oravex.h"
#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// args: base channel side signal-prefix. A host that opens the side, marks
// it ready, writes "<prefix>.side<N>", and then publishes, polls and
// acknowledges until "<prefix>.stop" appears (at most 120 s). Every call
// is checked: the exit code names the first that failed (0: none did).
OX_CHILD_ROLE(live_side) {
  const OxString base = Ox(FromUtf8String(args.at(0)));
  const OxString channel = Ox(FromUtf8String(args.at(1)));
  const int side = std::stoi(args.at(2));
  const std::u16string prefix = FromUtf8String(args.at(3));
  const std::int32_t opened =
      OX_Init(channel.c_str(), side, Ox("desk").c_str(), base.c_str());
  if (opened != 1 && opened != 2) return 10;
  if (OX_Ready() != 1) return 11;
  WriteWholeFile(prefix + u".side" + (side == 1 ? u"1" : u"2"), "");
  const std::u16string stop = prefix + u".stop";
  std::int64_t origin_seq = 0;
  std::int64_t after = 0;
  for (int round = 0; round < 120000 && !PathExists(stop); ++round) {
    if (Publish(side, ++origin_seq) < 1) return 12;
    Polled polled;
    std::int32_t got;
    const std::int64_t before = after;
    while ((got = Poll(side, after, &polled)) == 1) after = polled.pub_seq;
    if (got != 0) return 13;
    if (after > before && OX_Ack(side, after) != 1) return 14;
    std::int64_t log_stamp, region_stamp, last_pub_seq;
    std::int32_t peer_ready;
    if (OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready) != 1) {
      return 15;
    }
    SleepMs(1);
  }
  OX_Close();
  return 0;
}

class OxlogStatusTest : public ChannelTest {};

TEST_F(OxlogStatusTest, ReportsALiveTwoProcessChannelAndDisturbsNoHost) {
  const std::u16string prefix =
      base_ + oravex::kPathSeparator + UniqueName("live");
  Child sides[3];
  for (int side = 1; side <= 2; ++side) {
    sides[side] = SpawnChild(
        "live_side", {ToUtf8String(base_), ToUtf8String(channel_),
                      std::to_string(side), ToUtf8String(prefix)});
  }
  ASSERT_TRUE(WaitForPath(prefix + u".side1", 60000));
  ASSERT_TRUE(WaitForPath(prefix + u".side2", 60000));

  std::int64_t seen_pub_seq = 0;
  for (int look = 0; look < 40; ++look) {
    const oxlog::ChannelStatus status =
        oxlog::ReadChannelStatus(base_, channel_, {});
    ASSERT_EQ(status.region_status, oxlog::RegionStatus::kOk)
        << status.region_reason;
    EXPECT_EQ(status.health, oxlog::Health::kHealthy)
        << (status.findings.empty() ? "" : status.findings[0]);
    const oravex::ChannelState& region = *status.region;
    EXPECT_EQ(region.fault, 0);
    EXPECT_GE(region.last_pub_seq, seen_pub_seq);
    seen_pub_seq = region.last_pub_seq;
    for (int side = 1; side <= 2; ++side) {
      EXPECT_GE(status.Lag(side), 0);
      EXPECT_LE(status.Lag(side), 16384);
      EXPECT_TRUE(oravex::IsRegistered(region, side));
      // Held, or not probed where telling would need an open (Windows).
      EXPECT_TRUE(status.ready[side] == oxlog::MarkerState::kHeld ||
                  status.ready[side] == oxlog::MarkerState::kUnknown)
          << "side " << side << ": " << static_cast<int>(status.ready[side]);
    }
    ASSERT_TRUE(status.log_readable) << status.log_reason;
    EXPECT_GE(status.log_records, region.last_record_no - 1);
    EXPECT_TRUE(status.last_write_known);
    SleepMs(25);
  }
  EXPECT_GT(seen_pub_seq, 0);
  ASSERT_TRUE(WriteWholeFile(prefix + u".stop", ""));
  for (int side = 1; side <= 2; ++side) {
    EXPECT_EQ(WaitChild(sides[side]), 0) << "side " << side;
  }

  // Both hosts gone: the channel is not running, and the log holds what
  // they wrote.
  const oxlog::ChannelStatus after =
      oxlog::ReadChannelStatus(base_, channel_, {});
  EXPECT_EQ(after.region_status, oxlog::RegionStatus::kNotFound);
  EXPECT_EQ(after.health, oxlog::Health::kStopped);
  EXPECT_GE(after.log_records, seen_pub_seq);
  EXPECT_EQ(after.log_tail_bytes, 0);
  for (int side = 1; side <= 2; ++side) {
    EXPECT_NE(after.ready[side], oxlog::MarkerState::kHeld);
  }
  RemoveFile(prefix + u".side1");
  RemoveFile(prefix + u".side2");
  RemoveFile(prefix + u".stop");
}

// The thresholds: a lag and a fill level at or past them are warnings.
TEST_F(OxlogStatusTest, WarnsAtTheLagAndFillThresholds) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  ASSERT_EQ(Publish(1, 2), 2);
  struct Limits {
    std::int64_t max_lag;
    std::int64_t max_fill_percent;
    oxlog::Health health;
  };
  for (const Limits& limits : {Limits{3, 1, oxlog::Health::kHealthy},
                               Limits{2, 1, oxlog::Health::kWarning},
                               Limits{3, 0, oxlog::Health::kWarning}}) {
    const oxlog::ChannelStatus status = oxlog::ReadChannelStatus(
        base_, channel_, {limits.max_lag, limits.max_fill_percent});
    EXPECT_EQ(status.health, limits.health)
        << limits.max_lag << " " << limits.max_fill_percent;
  }
  OX_Close();
}

}  // namespace
}  // namespace oravex_test
