// Every platform call on the path of OX_MagicReservation, made to fail in
// turn, once and persistently: the result code, and what the next calls
// find in the log afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/fault_platform.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// One account per test process: the tests of a suite run in parallel.
const std::u16string& Account() {
  static const std::u16string account = UniqueAccount();
  return account;
}

std::int32_t Reserve(const std::u16string& base, const char* key,
                     std::int32_t preferred, std::int32_t allocate) {
  return OX_MagicReservation(Ox(Account()).c_str(), Ox(key).c_str(), 1,
                             preferred, Ox(base).c_str(), allocate);
}

enum class After {
  kAsBefore,         // the key stays without a number
  kApplied,          // the record reached the file: the key has its number
};

struct Case {
  FaultOp op;
  FaultKind kind;
  std::int32_t result;
  After after;
  bool rereads;  // the next call reads the whole log again
};

// The reservation of a new key "C" preferring 500, in a log that holds
// A = 100 and B = 101.
constexpr Case kCases[] = {
    {FaultOp::kGetFullPath, FaultKind::kFail, -7, After::kAsBefore, false},
    {FaultOp::kSha256, FaultKind::kFail, -3, After::kAsBefore, false},
    {FaultOp::kCreateMutex, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kWaitMutex, FaultKind::kTimedOut, -4, After::kAsBefore, false},
    // An abandoned mutex is taken over; the call re-reads and goes on.
    {FaultOp::kWaitMutex, FaultKind::kAbandoned, 500, After::kApplied, false},
    {FaultOp::kCreateDirectory, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kOpenFile, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kGetFileSize, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kGetFileIdentity, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kSetFilePosition, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kReadFile, FaultKind::kFail, -3, After::kAsBefore, true},
    {FaultOp::kWriteFile, FaultKind::kFail, -1, After::kAsBefore, true},
    // The part of the record that a short write left is taken back.
    {FaultOp::kWriteFile, FaultKind::kShortWrite, -1, After::kAsBefore, true},
    {FaultOp::kWriteFile, FaultKind::kTornWrite, -1, After::kAsBefore, true},
    // No space for the record: nothing is written.
    {FaultOp::kReserveFileSpace, FaultKind::kFail, -1, After::kAsBefore, true},
    {FaultOp::kFlushFile, FaultKind::kFail, -1, After::kApplied, true},
};

constexpr std::int64_t kHeaderAndTwoRecords = 16 + 2 * 80;

std::u16string LogPathUnder(const std::u16string& base) {
  oravex::Digest digest;
  EXPECT_TRUE(oravex::HashText(Account(), &digest));
  return base + oravex::kPathSeparator + u"MagicReservations" +
         oravex::kPathSeparator + oravex::ToLowerHex(digest) + u".wal";
}

// A log holding A = 100 and B = 101 under a fresh base directory, which
// this process has never read: the call replays it from the start.
std::u16string BaseWithTwoKeys() {
  static const std::string bytes = [] {
    std::u16string base = MakeTempDir();
    EXPECT_EQ(Reserve(base, "A", 100, 1), 100);
    EXPECT_EQ(Reserve(base, "B", 100, 1), 101);
    std::string log;
    EXPECT_TRUE(ReadWholeFile(LogPathUnder(base), &log));
    RemoveTree(base);
    return log;
  }();
  std::u16string base = MakeTempDir();
  EXPECT_EQ(oravex::platform::MakeDirectory(
                (base + oravex::kPathSeparator + u"MagicReservations").c_str()),
            oravex::PlatformStatus::kOk);
  EXPECT_TRUE(WriteWholeFile(LogPathUnder(base), bytes));
  return base;
}

TEST(RegistryFaultTest, EveryCallOfAReservationFailsInTurn) {
  // The calls on the path, from a run without faults.
  int calls[static_cast<int>(FaultOp::kCount)] = {};
  {
    std::u16string base = BaseWithTwoKeys();
    FaultPlatform faults;
    ASSERT_EQ(Reserve(base, "C", 500, 1), 500);
    for (int op = 0; op < static_cast<int>(FaultOp::kCount); ++op) {
      calls[op] = faults.Calls(static_cast<FaultOp>(op));
    }
    RemoveTree(base);
  }

  int tried = 0;
  for (const Case& c : kCases) {
    int on_path = calls[static_cast<int>(c.op)];
    ASSERT_GT(on_path, 0) << FaultOpName(c.op);
    for (int nth = 1; nth <= on_path; ++nth) {
      for (bool persistent : {false, true}) {
        SCOPED_TRACE(std::string(FaultOpName(c.op)) + " call " +
                     std::to_string(nth) + " kind " +
                     std::to_string(static_cast<int>(c.kind)) +
                     (persistent ? " persistent" : " once"));
        std::u16string base = BaseWithTwoKeys();
        FaultPlatform faults;
        faults.Arm(c.op, nth, c.kind, persistent);
        EXPECT_EQ(Reserve(base, "C", 500, 1), c.result);
        faults.Disarm();
        ++tried;

        std::int32_t c_number = c.after == After::kApplied ? 500 : 0;
        // No part of a record is left behind.
        EXPECT_EQ(FileSizeOf(LogPathUnder(base)),
                  kHeaderAndTwoRecords + (c_number == 500 ? 80 : 0));
        faults.StartRecording();
        EXPECT_EQ(Reserve(base, "A", 1, 0), 100);
        std::int64_t bytes_read = 0;
        for (const PlatformCall& call : faults.StopRecording()) {
          if (call.op == FaultOp::kReadFile) bytes_read += call.count;
        }
        if (c.rereads) {
          // The index was reset: the header and both records are read again.
          EXPECT_GE(bytes_read, kHeaderAndTwoRecords);
        }
        EXPECT_EQ(Reserve(base, "B", 1, 0), 101);
        EXPECT_EQ(Reserve(base, "C", 1, 0), c_number);
        // Numbers stay unique whatever the failure left behind.
        EXPECT_EQ(Reserve(base, "D", 500, 1), c_number == 500 ? 501 : 500);
        RemoveTree(base);
      }
    }
  }
  EXPECT_GT(tried, 20);
}

}  // namespace
}  // namespace oravex_test
