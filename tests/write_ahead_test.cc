// Write-ahead order, observed through a recording platform table: every
// changing export writes its one record and flushes it before the region
// changes and before it returns; a new log's header is flushed before
// anything else is written; exports that change nothing write nothing.
//
// The flush of a new file's directory entry happens inside the POSIX
// table's flush_file and create_directory, below this table, so here it is
// shown as the flush that follows the creation of every new file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "channel/log_format.h"
#include "channel/side_context.h"
#include "support/channel_fixture.h"
#include "support/fault_platform.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oravex::kLogRecordSize;

// The region's record count, or -1 while no region is mapped.
std::int64_t AppliedRecords() {
  const oravex::ChannelState* state = Region();
  return state != nullptr && state->signature == oravex::kChannelSignature
             ? state->last_record_no
             : -1;
}

struct Append {
  std::size_t write, flush;  // positions in the recording
};

// The writes in the recording, each with the flush of its handle after it.
std::vector<Append> WritesOf(const std::vector<PlatformCall>& calls) {
  std::vector<Append> appends;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].op != FaultOp::kWriteFile) continue;
    Append append{i, calls.size()};
    for (std::size_t j = i + 1; j < calls.size(); ++j) {
      if (calls[j].handle != calls[i].handle) continue;
      if (calls[j].op == FaultOp::kFlushFile) {
        append.flush = j;
        break;
      }
      // Nothing else happens to the file between its write and its flush.
      ADD_FAILURE() << FaultOpName(calls[j].op) << " between write and flush";
      break;
    }
    appends.push_back(append);
  }
  return appends;
}

class WriteAheadTest : public ChannelTest {};

TEST_F(WriteAheadTest, ChangingExportsFlushTheirRecordBeforeTheRegionChanges) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  struct Case {
    const char* name;
    std::function<std::int64_t()> call;
    std::int64_t result;
  } cases[] = {
      {"OX_Publish", [] { return Publish(1, 2); }, 2},
      {"OX_Ack", [] { return std::int64_t{OX_Ack(1, 2)}; }, 1},
      {"OX_Init register", [this] {
         OX_Close();
         return std::int64_t{Open(2, u"desk-2")};
       }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t records = AppliedRecords();
    std::int64_t size = LogSize();
    FaultPlatform faults;
    faults.StartRecording(AppliedRecords);
    ASSERT_EQ(c.call(), c.result);
    std::vector<PlatformCall> calls = faults.StopRecording();
    std::vector<Append> appends = WritesOf(calls);
    ASSERT_EQ(appends.size(), 1u) << "exactly one write";
    const PlatformCall& write = calls[appends[0].write];
    EXPECT_EQ(write.count, kLogRecordSize) << "the whole record in one write";
    ASSERT_LT(appends[0].flush, calls.size()) << "flushed before returning";
    // The region has not changed when the record is written or flushed.
    std::int64_t before = records;
    EXPECT_EQ(write.sample, before);
    EXPECT_EQ(calls[appends[0].flush].sample, before);
    // Something after the flush sees the record applied: the log's close.
    bool applied_after = false;
    for (std::size_t i = appends[0].flush + 1; i < calls.size(); ++i) {
      if (calls[i].sample == before + 1) applied_after = true;
    }
    EXPECT_TRUE(applied_after);
    EXPECT_EQ(LogSize(), size + kLogRecordSize);
  }
}

TEST_F(WriteAheadTest, ExportsThatChangeNothingWriteNothing) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  struct Case {
    const char* name;
    std::function<std::int64_t()> call;
  } cases[] = {
      {"OX_Publish repeat", [] { return Publish(1, 1); }},
      {"OX_PublicationKnown", [] { return PublicationKnown(1, 2); }},
      {"OX_Poll", [] {
         Polled p;
         return std::int64_t{Poll(1, 0, &p)};
       }},
      {"OX_Ack unchanged", [] { return std::int64_t{OX_Ack(1, 0)}; }},
      {"OX_Ready", [] { return std::int64_t{OX_Ready()}; }},
      {"OX_Info", [] {
         std::int64_t a, b, c;
         std::int32_t r;
         return std::int64_t{OX_Info(&a, &b, &c, &r)};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlatform faults;
    EXPECT_GE(c.call(), 0);
    EXPECT_EQ(faults.Calls(FaultOp::kWriteFile), 0);
    EXPECT_EQ(faults.Calls(FaultOp::kFlushFile), 0);
  }
}

TEST_F(WriteAheadTest, NewLogHeaderIsFlushedBeforeTheFirstRecord) {
  FaultPlatform faults;
  faults.StartRecording(AppliedRecords);
  ASSERT_EQ(Open(1), 1);
  std::vector<PlatformCall> calls = faults.StopRecording();
  std::vector<Append> appends = WritesOf(calls);
  ASSERT_EQ(appends.size(), 2u);
  EXPECT_EQ(calls[appends[0].write].count, oravex::kLogHeaderSize);
  ASSERT_LT(appends[0].flush, appends[1].write) << "header flushed first";
  // No region is initialised from a header that is not on disk.
  EXPECT_EQ(calls[appends[0].flush].sample, -1);
  EXPECT_EQ(calls[appends[1].write].count, kLogRecordSize);
  EXPECT_EQ(calls[appends[1].flush].sample, 0);
}

TEST(RegistryWriteAheadTest, ReservationIsFlushedBeforeTheCallReturns) {
  std::u16string base = MakeTempDir();
  const std::u16string account = UniqueAccount();
  FaultPlatform faults;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new log" : "existing log");
    faults.StartRecording();
    ASSERT_EQ(OX_MagicReservation(Ox(account).c_str(), Ox("key").c_str(),
                                  round + 1, 40, Ox(base).c_str(), 1),
              40 + round);
    std::vector<PlatformCall> calls = faults.StopRecording();
    std::vector<Append> appends = WritesOf(calls);
    ASSERT_EQ(appends.size(), round == 0 ? 2u : 1u);
    if (round == 0) {
      EXPECT_EQ(calls[appends[0].write].count, 16u) << "the header";
      EXPECT_LT(appends[0].flush, appends[1].write);
    }
    const Append& record = appends.back();
    EXPECT_EQ(calls[record.write].count, 80u);
    ASSERT_LT(record.flush, calls.size());
    // Flushed while the log is open and the account's mutex is held. The
    // log's handle ends in a close, or in the suspending that stands for one.
    bool closed_after = false, released_after = false;
    for (std::size_t i = record.flush + 1; i < calls.size(); ++i) {
      closed_after |= calls[i].op == FaultOp::kCloseFile ||
                      calls[i].op == FaultOp::kSuspendFile;
      released_after |= calls[i].op == FaultOp::kReleaseMutex;
    }
    EXPECT_TRUE(closed_after);
    EXPECT_TRUE(released_after);
  }
  RemoveTree(base);
}

}  // namespace
}  // namespace oravex_test
