// oxlog's live view of a channel that two host processes are using: what
// it reports while both run, and that it never makes a host's call fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "live_channel.h"
#include "log_check.h"
#include "reservation/reservation_format.h"
#include "shm_objects.h"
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
  EXPECT_EQ(after.health, oxlog::Health::kIdle);
  ASSERT_NE(after.figures(), nullptr);
  EXPECT_GE(after.figures()->last_pub_seq, seen_pub_seq);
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

// args: base channel signal-path. Opens side 1, writes the signal file
// and waits to be killed.
OX_CHILD_ROLE(hold_side_until_killed) {
  const std::int32_t opened =
      OX_Init(Ox(FromUtf8String(args.at(1))).c_str(), 1, Ox("desk").c_str(),
              Ox(FromUtf8String(args.at(0))).c_str());
  WriteWholeFile(FromUtf8String(args.at(2)), std::to_string(opened));
  SleepMs(120000);
  return 0;
}

// args: base account key-prefix count. Reserves `count` keys; exit 0 when
// every call gave a number.
OX_CHILD_ROLE(reserve_many) {
  const OxString base = Ox(FromUtf8String(args.at(0)));
  const OxString account = Ox(args.at(1).c_str());
  const int count = std::stoi(args.at(3));
  for (int i = 0; i < count; ++i) {
    const std::string key = args.at(2) + std::to_string(i);
    if (OX_MagicReservation(account.c_str(), Ox(key.c_str()).c_str(), 1, 1,
                            base.c_str(), 1) < 1) {
      return 1 + i;
    }
  }
  return 0;
}

const oxlog::SharedObject* FindObject(
    const std::vector<oxlog::SharedObject>& objects, const std::string& name) {
  for (const oxlog::SharedObject& object : objects) {
    if (object.name == name) return &object;
  }
  return nullptr;
}

std::vector<oxlog::SharedObject> ListObjects() {
  std::vector<oxlog::SharedObject> objects;
  std::string reason;
  EXPECT_TRUE(oxlog::ListSharedObjects(&objects, &reason)) << reason;
  return objects;
}

class OxlogSharedObjectsTest : public ChannelTest {
 protected:
  void SetUp() override {
    if (!oxlog::SharedObjectsOutliveTheirUsers()) {
      GTEST_SKIP() << "each named object of Windows goes with its last "
                      "handle: none is left to list or remove";
    }
    ChannelTest::SetUp();
  }
};

// An object in use is listed with its user and never removed; the objects
// a killed host left behind have no user and are removed, after which the
// channel opens again.
TEST_F(OxlogSharedObjectsTest, ListsUsersAndRemovesOnlyUnusedObjects) {
  ASSERT_EQ(Open(1), 1);
  const std::string region = "VYN10_MAP_" + ToUtf8String(channel_);
  const std::string mutex = "VYN703_LOCK_" + ToUtf8String(channel_);
  std::vector<oxlog::SharedObject> objects = ListObjects();
  for (const std::string& name : {region, mutex}) {
    const oxlog::SharedObject* object = FindObject(objects, name);
    ASSERT_NE(object, nullptr) << name;
    EXPECT_NE(std::find(object->users.begin(), object->users.end(),
                        static_cast<std::int64_t>(ProcessId())),
              object->users.end())
        << name;
    std::string reason;
    EXPECT_EQ(oxlog::RemoveIfUnused(name, &reason), oxlog::Removal::kInUse)
        << name << ": " << reason;
  }
  EXPECT_EQ(Publish(1, 1), 1);  // still the same objects

  const std::u16string other = UniqueName("left");
  const std::u16string signal = base_ + oravex::kPathSeparator + u"opened";
  Child child = SpawnChild("hold_side_until_killed",
                           {ToUtf8String(base_), ToUtf8String(other),
                            ToUtf8String(signal)});
  ASSERT_TRUE(WaitForPath(signal, 60000));
  KillChild(child);
  const std::string left_region = "VYN10_MAP_" + ToUtf8String(other);
  const std::string left_mutex = "VYN703_LOCK_" + ToUtf8String(other);
  objects = ListObjects();
  for (const std::string& name : {left_region, left_mutex}) {
    const oxlog::SharedObject* object = FindObject(objects, name);
    ASSERT_NE(object, nullptr) << name;
    EXPECT_TRUE(object->users.empty()) << name;
    std::string reason;
    EXPECT_EQ(oxlog::RemoveIfUnused(name, &reason), oxlog::Removal::kRemoved)
        << name << ": " << reason;
  }
  objects = ListObjects();
  EXPECT_EQ(FindObject(objects, left_region), nullptr);
  EXPECT_EQ(FindObject(objects, left_mutex), nullptr);
  EXPECT_NE(FindObject(objects, region), nullptr);
  EXPECT_EQ(Publish(1, 2), 2);
}

// Removals tried without pause while two processes reserve in one account
// never break the account's mutual exclusion: the log stays valid, with
// every reservation in it and no number twice.
TEST_F(OxlogSharedObjectsTest, RemovalNeverTakesAnObjectInUse) {
  const std::string account = "777" + std::to_string(ProcessId());
  oravex::Digest account_hash{};
  oravex::ReservationPaths paths;
  ASSERT_TRUE(oravex::HashText(FromUtf8String(account), &account_hash));
  ASSERT_TRUE(oravex::ResolveReservationPaths(base_, account_hash, &paths));
  const std::string mutex =
      "VYN703_MAGIC_" + ToUtf8String(oravex::ToLowerHex(account_hash));
  constexpr int kEach = 300;
  Child children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = SpawnChild("reserve_many",
                             {ToUtf8String(base_), account,
                              i == 0 ? "a-" : "b-", std::to_string(kEach)});
  }
  int removed = 0;
  while (!PathExists(paths.log_path)) SleepMs(1);
  const std::int64_t full_size = 16 + 80 * 2 * kEach;
  for (int tries = 0; tries < 2000000 && FileSizeOf(paths.log_path) < full_size;
       ++tries) {
    std::string reason;
    if (oxlog::RemoveIfUnused(mutex, &reason) == oxlog::Removal::kRemoved) {
      ++removed;
    }
  }
  for (Child& child : children) EXPECT_EQ(WaitChild(child), 0);
  const oxlog::CheckReport report = oxlog::CheckLog(paths.log_path, {});
  EXPECT_TRUE(report.valid) << report.rule;
  EXPECT_EQ(report.valid_records, 2 * kEach);
  std::string reason;
  oxlog::RemoveIfUnused(mutex, &reason);  // what the last call left, if any
  RecordProperty("removed", removed);
}

}  // namespace
}  // namespace oravex_test
