// oxlog renew: a quiet channel gets a new log that both sides re-attach
// to, the old log stays whole under its archive name, and a channel that
// is not quiet is refused with nothing changed. A crash at any call of the
// swap leaves the old log or the new one in place, never neither.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel_names.h"
#include "channel/log_format.h"
#include "log_check.h"
#include "oravex.h"
#include "platform/platform.h"
#include "renew.h"
#include "support/channel_fixture.h"
#include "support/crash_platform.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oxlog::RenewLog;
using oxlog::RenewReport;
using oxlog::RenewStatus;

constexpr char16_t kIdentity1[] = u"desk-1|REVERSE=0|STOPS=2";
constexpr char16_t kIdentity2[] = u"desk-2|REVERSE=0|STOPS=2";

std::int64_t StampOf(const std::string& log) {
  std::int64_t stamp = 0;
  if (log.size() >= 16) std::memcpy(&stamp, &log[8], sizeof stamp);
  return stamp;
}

class OxlogRenewTest : public ChannelTest {
 public:
  // For the refusal cases' set-up functions.
  using ChannelTest::channel_;
  using ChannelTest::LogBytes;
  using ChannelTest::LogPath;
  using ChannelTest::Open;

  // Both sides registered, three items published, and every item
  // acknowledged by both sides unless `side2_acks` is less.
  void MakeQuietChannel(std::int64_t side2_acks = 3) {
    ASSERT_EQ(Open(1, kIdentity1), 1);
    ASSERT_EQ(Publish(1, 1), 1);
    ASSERT_EQ(Publish(1, 2), 2);
    OX_Close();
    ASSERT_EQ(Open(2, kIdentity2), 1);
    ASSERT_EQ(Publish(2, 1), 3);
    if (side2_acks > 0) {
      ASSERT_EQ(OX_Ack(2, side2_acks), 1);
    }
    OX_Close();
    ASSERT_EQ(Open(1, kIdentity1), 2);
    ASSERT_EQ(OX_Ack(1, 3), 1);
    OX_Close();
  }

  std::u16string Archive(std::int64_t stamp) const {
    return oxlog::ArchiveName(ChannelDir(), stamp);
  }

  std::u16string other_base_;  // a second base a refusal case uses
};

TEST_F(OxlogRenewTest, BothSidesReattachToANewLogBesideTheArchive) {
  MakeQuietChannel();
  const std::string old_log = LogBytes();
  const RenewReport report = RenewLog(base_, channel_);
  ASSERT_EQ(report.status, RenewStatus::kRenewed)
      << (report.reasons.empty() ? "" : report.reasons[0]);
  EXPECT_EQ(report.old_stamp, StampOf(old_log));
  EXPECT_GT(report.new_stamp, report.old_stamp);
  EXPECT_EQ(report.registrations, 2);
  EXPECT_EQ(report.last_pub_seq, 3);

  std::string archived;
  ASSERT_TRUE(ReadWholeFile(Archive(report.old_stamp), &archived));
  EXPECT_EQ(archived, old_log);
  const std::string new_log = LogBytes();
  EXPECT_EQ(StampOf(new_log), report.new_stamp);
  EXPECT_EQ(new_log.size(), 24u + 2 * 2152u);
  const oxlog::CheckReport check = oxlog::CheckLog(LogPath(), {});
  EXPECT_TRUE(check.valid) << check.rule;

  // Each side re-attaches with its identity and settings; the new log is
  // told by its stamp and an empty stream.
  for (int side = 1; side <= 2; ++side) {
    ASSERT_EQ(Open(side, side == 1 ? kIdentity1 : kIdentity2), 2);
    std::int64_t log_stamp = 0, region_stamp = 0, last_pub_seq = -1;
    std::int32_t peer_ready = -1;
    ASSERT_EQ(OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready),
              1);
    EXPECT_EQ(log_stamp, report.new_stamp);
    EXPECT_EQ(last_pub_seq, side == 1 ? 0 : 1);
    EXPECT_EQ(Publish(side, 1), side);  // origin_seq starts at 1 again
    OX_Close();
  }
  // The settings carried over: a peer with other settings is refused.
  EXPECT_EQ(Open(2, u"desk-2"), -6);
  OX_Close();
}

// Every refusal leaves the log and the folder as they were.
TEST_F(OxlogRenewTest, RefusesAChannelThatIsNotQuiet) {
  struct Refusal {
    const char* name;
    std::int64_t side2_acks;
    std::function<void(OxlogRenewTest*)> arrange;
    const char* reason;  // part of the first reason, or "" for pending
  };
  const std::vector<Refusal> refusals = {
      {"side 1 open", 3, [](OxlogRenewTest* t) { ASSERT_EQ(t->Open(1, kIdentity1), 2); },
       "side 1 is open"},
      {"side 2 open", 3, [](OxlogRenewTest* t) { ASSERT_EQ(t->Open(2, kIdentity2), 2); },
       "side 2 is open"},
      {"unacknowledged items", 1, [](OxlogRenewTest*) {}, ""},
      {"invalid log", 3,
       [](OxlogRenewTest* t) {
         std::string bytes = t->LogBytes();
         bytes.resize(bytes.size() - 1);
         ASSERT_TRUE(WriteWholeFile(t->LogPath(), bytes));
       },
       "the log is invalid"},
      {"archive name taken", 3,
       [](OxlogRenewTest* t) {
         ASSERT_TRUE(WriteWholeFile(t->Archive(StampOf(t->LogBytes())), "x"));
       },
       "exists and is not this log"},
      {"region used under another base", 3,
       [](OxlogRenewTest* t) {
         const std::u16string other = MakeTempDir();
         ASSERT_EQ(OX_Init(Ox(t->channel_).c_str(), 1, Ox(u"x").c_str(),
                           Ox(other).c_str()),
                   1);
         t->other_base_ = other;
       },
       "shared region open"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    OX_Close();
    RemoveTree(base_);
    base_ = MakeTempDir();
    channel_ = UniqueName("ch");
    MakeQuietChannel(refusal.side2_acks);
    refusal.arrange(this);
    const std::string before = LogBytes();
    const RenewReport report = RenewLog(base_, channel_);
    EXPECT_EQ(report.status, RenewStatus::kRefused);
    if (refusal.reason[0] == 0) {
      ASSERT_EQ(report.pending.size(), 1u);
      EXPECT_EQ(report.pending[0].side, 2);
      EXPECT_EQ(report.pending[0].first, 2);
      EXPECT_EQ(report.pending[0].last, 3);
      EXPECT_EQ(report.pending[0].from_side[1], 1);
      EXPECT_EQ(report.pending[0].from_side[2], 1);
    } else {
      ASSERT_FALSE(report.reasons.empty());
      EXPECT_NE(report.reasons[0].find(refusal.reason), std::string::npos)
          << report.reasons[0];
    }
    EXPECT_EQ(LogBytes(), before);
    if (refusal.reason != std::string("exists and is not this log")) {
      EXPECT_FALSE(PathExists(Archive(StampOf(before))));
    }
    OX_Close();
    if (!other_base_.empty()) RemoveTree(other_base_);
    other_base_.clear();
  }
  RenewReport missing = RenewLog(base_, channel_ + u"x");
  EXPECT_EQ(missing.status, RenewStatus::kMissing);
}

// The swap under simulated power loss at each of its calls, on both
// layers' rules for when a folder's entries are durable.
CrashPlatform* g_crash = nullptr;

bool CrashLink(const std::u16string& existing, const std::u16string& name,
               std::string*) {
  return g_crash->LinkFile(existing, name) == oravex::PlatformStatus::kOk;
}
bool CrashRename(const std::u16string& from, const std::u16string& to,
                 std::string*) {
  return g_crash->RenameOver(from, to) == oravex::PlatformStatus::kOk;
}
bool CrashFlush(const std::u16string& folder, std::string*) {
  return g_crash->SyncFolder(folder) == oravex::PlatformStatus::kOk;
}
constexpr oxlog::SwapSteps kCrashSteps = {CrashLink, CrashRename, CrashFlush};

oxlog::SwapPaths PathsIn(const std::u16string& base) {
  oxlog::SwapPaths paths;
  paths.folder = base + oravex::kPathSeparator + u"VYN703_c";
  paths.log = paths.folder + oravex::kPathSeparator + u"events.wal";
  paths.archive = paths.folder + oravex::kPathSeparator + u"archive.wal";
  paths.staging = paths.folder + oravex::kPathSeparator + u"new.wal";
  return paths;
}

// Runs the swap on a volume holding `old_log`; power is lost at call
// `crash_at` (0: never). Returns the calls made.
std::int64_t SwapWithCrash(CrashPlatform& crash, const std::string& old_log,
                           const std::string& new_log, std::int64_t crash_at,
                           oravex_test::LossChoice choice, std::uint32_t seed) {
  const std::u16string folder = PathsIn(crash.BaseDir()).folder;
  EXPECT_EQ(oravex::platform::MakeDirectory(folder.c_str(),
                                            oravex::DirectoryOwner::kHost),
            oravex::PlatformStatus::kOk);
  crash.ReplaceFile(PathsIn(crash.BaseDir()).log, old_log);
  crash.Reboot();  // the old log is durable, as any renewal finds it
  const oxlog::SwapPaths paths = PathsIn(crash.BaseDir());
  g_crash = &crash;
  crash.Arm(crash_at, choice, seed);
  RenewReport report;
  const bool swapped =
      oxlog::SwapInLog(paths, new_log, false, kCrashSteps, &report);
  EXPECT_EQ(swapped, !crash.PowerLost());
  const std::int64_t calls = crash.Calls();
  crash.Disarm();
  return calls;
}

TEST(RenewCrashTest, ACrashLeavesTheOldLogOrTheNewOneNeverNeither) {
  LogWriter writer;
  writer.Register(1, kIdentity1).Register(2, kIdentity2).PublishItem(1);
  writer.Ack(1, 1).Ack(2, 1);
  const std::string old_log = writer.bytes();
  const std::u16string identity[3] = {u"", kIdentity1, kIdentity2};
  const std::string new_log =
      oxlog::NewLogBytes(StampOf(old_log) + 1, identity);
  for (EntryDurability durability :
       {EntryDurability::kPosixLayer, EntryDurability::kNtfsJournal}) {
    std::int64_t calls = 0;
    {
      CrashPlatform crash(durability);
      calls = SwapWithCrash(crash, old_log, new_log, 0, LossChoice::kKeep, 1);
    }
    ASSERT_GT(calls, 4);
    int new_in_place = 0;
    for (std::int64_t crash_at = 1; crash_at <= calls; ++crash_at) {
      for (LossChoice choice :
           {LossChoice::kDrop, LossChoice::kKeep, LossChoice::kTear}) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
          SCOPED_TRACE(testing::Message()
                       << EntryDurabilityName(durability) << ", call "
                       << crash_at << " of " << calls << ", "
                       << LossChoiceName(choice) << ", seed " << seed);
          CrashPlatform crash(durability);
          SwapWithCrash(crash, old_log, new_log, crash_at, choice, seed);
          ASSERT_TRUE(crash.PowerLost());
          crash.Reboot();
          const oxlog::SwapPaths after = PathsIn(crash.BaseDir());
          std::string log, archive;
          ASSERT_TRUE(crash.FileBytes(after.log, &log)) << "no events.wal";
          const bool has_archive = crash.FileBytes(after.archive, &archive);
          if (log == new_log) {
            ++new_in_place;
            ASSERT_TRUE(has_archive) << "the new log without the archive";
          } else {
            ASSERT_EQ(log, old_log) << "events.wal is neither log";
          }
          if (has_archive) {
            EXPECT_EQ(archive, old_log);
          }
        }
      }
    }
    // Some crash came late enough for the new log to be in place.
    EXPECT_GT(new_in_place, 0);
  }
}

}  // namespace
}  // namespace oravex_test
