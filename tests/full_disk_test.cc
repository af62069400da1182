// Both logs on a file system that runs full: a small tmpfs, or ext4 on a
// loop device, that the test mounts in a mount namespace of its own (as
// root; skipped otherwise, and under Wine, which cannot mount one). A call that meets the full disk fails
// with -1 and leaves no part of a record or header; everything reported done
// stays; once space returns (and, for the channel, every user has closed
// it) both work again. Space is reserved a step of records ahead, so the
// appends that the last reservation covers still go in on a full disk, and
// the first one past it is the one that fails, having written nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "oravex.h"
#include "platform/platform.h"
#include "common/whole_file.h"
#include "reservation/reservation_format.h"
#include "support/channel_fixture.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_test {

void PrintTo(SmallFileSystem kind, std::ostream* os) {
  *os << SmallFileSystemName(kind);
}

namespace {

// Room for two of the channel's reservation steps (about 1 MiB each) once
// the disk is free again; ext4 keeps a few hundred KiB for itself.
constexpr std::uint64_t kFileSystemBytes = 4 * 1024 * 1024;
constexpr std::int64_t kReservationHeader = 16;
constexpr std::int64_t kReservationRecord = 80;

// The small file system replaces the fixture's base directory.
class FullDiskTest : public ChannelTest,
                     public testing::WithParamInterface<SmallFileSystem> {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    RemoveTree(base_);
    std::string why_not;
    base_ = MountSmallFileSystem(GetParam(), kFileSystemBytes, &why_not);
    if (base_.empty()) GTEST_SKIP() << why_not;
    filler_ = base_ + oravex::kPathSeparator + u"filler";
    account_ = UniqueAccount();
  }
  void TearDown() override {
    OX_Close();
    if (!base_.empty()) UnmountSmallFileSystem(base_);
    base_.clear();
  }

  void FillTheDisk() { ASSERT_TRUE(FillFileSystem(filler_)); }
  void FreeTheDisk() { ASSERT_TRUE(RemoveFile(filler_)); }

  std::int32_t Reserve(std::int32_t key, std::int32_t allocate) {
    const std::string text = "key-" + std::to_string(key);
    return OX_MagicReservation(Ox(account_).c_str(), Ox(text.c_str()).c_str(),
                               1, 1000 + key, Ox(base_).c_str(), allocate);
  }
  std::u16string ReservationLog() const {
    oravex::Digest digest;
    EXPECT_TRUE(oravex::HashText(account_, &digest));
    return base_ + oravex::kPathSeparator + u"MagicReservations" +
           oravex::kPathSeparator + oravex::ToLowerHex(digest) + u".wal";
  }

  std::u16string filler_;
  // The registry's mutex is named by the account across the machine.
  std::u16string account_;
};

Item ItemOf(std::int64_t origin_seq) {
  Item item;
  item.subject_id = 100 + origin_seq;
  return item;
}

TEST_P(FullDiskTest, ReservationsFailWholeAndEveryNumberGivenStays) {
  // More than one page of records, so that the record that meets the full
  // disk lies across a page boundary, where a plain write comes back short.
  std::map<std::int32_t, std::int32_t> given;
  for (std::int32_t key = 0; key < 60; ++key) {
    given[key] = Reserve(key, 1);
    ASSERT_GT(given[key], 0);
  }
  FillTheDisk();
  std::int32_t failed_key = -1;
  for (std::int32_t key = 60; key < 2000 && failed_key < 0; ++key) {
    const std::int32_t result = Reserve(key, 1);
    if (result > 0) {
      given[key] = result;
    } else {
      EXPECT_EQ(result, OX_E_IO);
      failed_key = key;
    }
  }
  ASSERT_GE(failed_key, 0) << "the disk never ran full";
  EXPECT_EQ(FileSizeOf(ReservationLog()),
            kReservationHeader +
                kReservationRecord * static_cast<std::int64_t>(given.size()))
      << "no part of a record is left";
  // Still full: lookups answer from the log.
  for (const auto& [key, magic] : given) EXPECT_EQ(Reserve(key, 0), magic);
  EXPECT_EQ(Reserve(failed_key, 0), 0);

  FreeTheDisk();
  const std::int32_t late = Reserve(failed_key, 1);
  EXPECT_GT(late, 0);
  std::set<std::int32_t> numbers{late};
  for (const auto& [key, magic] : given) {
    EXPECT_EQ(Reserve(key, 0), magic);
    numbers.insert(magic);
  }
  EXPECT_EQ(numbers.size(), given.size() + 1) << "a number went to two keys";
}

TEST_P(FullDiskTest, FirstReservationOnAFullDiskLeavesNoLog) {
  // A lookup makes the directory, which on ext4 needs a block of its own.
  ASSERT_EQ(Reserve(1, 0), 0);
  FillTheDisk();
  EXPECT_EQ(Reserve(1, 1), OX_E_IO);
  EXPECT_EQ(FileSizeOf(ReservationLog()), -1);
  EXPECT_EQ(Reserve(1, 0), 0);
  FreeTheDisk();
  EXPECT_EQ(Reserve(1, 1), 1001);
  EXPECT_EQ(FileSizeOf(ReservationLog()),
            kReservationHeader + kReservationRecord);
}

TEST_P(FullDiskTest, PublicationsFailWholeAndTheChannelOpensAgain) {
  ASSERT_EQ(Open(1), 1);
  FillTheDisk();
  std::map<std::int64_t, std::int64_t> published;  // origin_seq -> pub_seq
  std::int64_t failed_origin = -1;
  for (std::int64_t origin = 1; origin < 1000 && failed_origin < 0; ++origin) {
    const std::int64_t result = Publish(1, origin, ItemOf(origin));
    if (result > 0) {
      published[origin] = result;
    } else {
      EXPECT_EQ(result, OX_E_IO);
      failed_origin = origin;
    }
  }
  ASSERT_GE(failed_origin, 0) << "the disk never ran full";
  // Stopped with the failure, as any failure under the mutex stops it.
  EXPECT_EQ(Region()->fault, OX_E_IO);
  // The header, the registration and each publication: no part of a record.
  EXPECT_EQ(LogSize(),
            oravex::kLogHeaderSize +
                oravex::kLogRecordSize *
                    (1 + static_cast<std::int64_t>(published.size())));

  FreeTheDisk();
  OX_Close();
  ASSERT_EQ(Open(1), 2);
  for (const auto& [origin, pub_seq] : published) {
    Polled polled;
    ASSERT_EQ(Poll(1, pub_seq - 1, &polled), 1);
    EXPECT_EQ(polled.subject_id, ItemOf(origin).subject_id);
  }
  if (!published.empty()) {
    const auto& [origin, pub_seq] = *published.rbegin();
    EXPECT_EQ(PublicationKnown(1, origin, ItemOf(origin)), pub_seq);
  }
  EXPECT_EQ(PublicationKnown(1, failed_origin, ItemOf(failed_origin)), 0);
  EXPECT_EQ(Publish(1, failed_origin, ItemOf(failed_origin)),
            static_cast<std::int64_t>(published.size()) + 1);
}

TEST_P(FullDiskTest, NewChannelOnAFullDiskLeavesNoLogAndOpensLater) {
  ASSERT_EQ(oravex::platform::MakeDirectory(ChannelDir().c_str(),
                                            oravex::DirectoryOwner::kHost),
            oravex::PlatformStatus::kOk);
  FillTheDisk();
  EXPECT_EQ(Open(1), OX_E_IO);
  EXPECT_EQ(LogSize(), -1) << "no log without its header";
  FreeTheDisk();
  OX_Close();
  EXPECT_EQ(Open(1), 1);
  EXPECT_EQ(LogSize(), oravex::kLogHeaderSize + oravex::kLogRecordSize);
}

// The records that a log's offset `end` and the records after it can take
// before one crosses into the next reservation step.
std::int64_t RecordsLeftInStep(std::int64_t end, std::int64_t record) {
  const std::int64_t step = oravex::kRecordsReservedAhead * record;
  return ((end / step + 1) * step - end) / record;
}

TEST_P(FullDiskTest, PublicationsInTheReservedStepGoInAndTheNextStepFails) {
  ASSERT_EQ(Open(1), 1);  // the registration reserves the first step
  FillTheDisk();
  const std::int64_t fit =
      RecordsLeftInStep(LogSize(), oravex::kLogRecordSize);
  ASSERT_GT(fit, 100);
  for (std::int64_t origin = 1; origin <= fit; ++origin) {
    ASSERT_EQ(Publish(1, origin, ItemOf(origin)), origin)
        << "within the reserved step, on a full disk";
  }
  const std::int64_t size = LogSize();
  EXPECT_EQ(Publish(1, fit + 1, ItemOf(fit + 1)), OX_E_IO)
      << "the record that crosses into the next step";
  EXPECT_EQ(LogSize(), size) << "nothing of it is written";
  FreeTheDisk();
  OX_Close();
  ASSERT_EQ(Open(1), 2);
  EXPECT_EQ(Publish(1, fit + 1, ItemOf(fit + 1)), fit + 1);
  EXPECT_EQ(LogSize(), size + oravex::kLogRecordSize);
}

TEST_P(FullDiskTest, ReservationsInTheReservedStepGoInAndTheNextStepFails) {
  ASSERT_EQ(Reserve(0, 1), 1000);  // the first record reserves the first step
  FillTheDisk();
  const std::int64_t fit =
      RecordsLeftInStep(FileSizeOf(ReservationLog()), kReservationRecord);
  ASSERT_GT(fit, 100);
  for (std::int32_t key = 1; key <= fit; ++key) {
    ASSERT_EQ(Reserve(key, 1), 1000 + key) << "within the reserved step";
  }
  const std::int64_t size = FileSizeOf(ReservationLog());
  const std::int32_t next = static_cast<std::int32_t>(fit) + 1;
  EXPECT_EQ(Reserve(next, 1), OX_E_IO);
  EXPECT_EQ(FileSizeOf(ReservationLog()), size) << "nothing of it is written";
  EXPECT_EQ(Reserve(next, 0), 0);
  FreeTheDisk();
  EXPECT_EQ(Reserve(next, 1), 1000 + next);
  EXPECT_EQ(FileSizeOf(ReservationLog()), size + kReservationRecord);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FullDiskTest,
    testing::Values(SmallFileSystem::kTmpfs, SmallFileSystem::kExt4),
    [](const testing::TestParamInfo<SmallFileSystem>& info) {
      return std::string(SmallFileSystemName(info.param));
    });

}  // namespace
}  // namespace oravex_test
