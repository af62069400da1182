// Every platform call on the path of OX_MagicReservation, made to fail in
// turn, once and persistently: the result code, and what the next calls
// find in the log afterwards. Also failures that follow an abandoned wait.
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

// Bytes that the next call reads from the log.
std::int64_t BytesRead(const std::vector<PlatformCall>& calls) {
  std::int64_t bytes = 0;
  for (const PlatformCall& call : calls) {
    if (call.op == FaultOp::kReadFile) bytes += call.count;
  }
  return bytes;
}

// A holder that dies hands the mutex on before its own open of the log is
// closed, so the open after an abandoned wait can meet a sharing conflict
// for a while. The call waits it out, and still reads the whole log again.
TEST(RegistryAbandonedWaitTest, SharingConflictOnTheOpenIsWaitedOut) {
  for (int conflicts : {1, 3, 20}) {
    SCOPED_TRACE(conflicts);
    std::u16string base = BaseWithTwoKeys();
    ASSERT_EQ(Reserve(base, "B", 1, 0), 101);  // the index is built
    {
      FaultPlatform faults;
      faults.Arm(FaultOp::kWaitMutex, 1, FaultKind::kAbandoned, false);
      faults.ArmRun(FaultOp::kOpenFile, 1, FaultKind::kSharingViolation,
                    conflicts);
      faults.StartRecording();
      EXPECT_EQ(Reserve(base, "C", 500, 1), 500);
      const std::vector<PlatformCall> calls = faults.StopRecording();
      EXPECT_EQ(faults.Calls(FaultOp::kOpenFile), conflicts + 1);
      EXPECT_GE(BytesRead(calls), kHeaderAndTwoRecords) << "no full replay";
    }
    EXPECT_EQ(Reserve(base, "A", 1, 0), 100);
    EXPECT_EQ(Reserve(base, "C", 1, 0), 500);
    EXPECT_EQ(Reserve(base, "D", 500, 1), 501);
    RemoveTree(base);
  }
}

// The whole-log read owed to an abandoned wait is not lost when the call
// that found the abandonment fails before its replay: the next call, with
// the mutex handed over normally, still makes it.
TEST(RegistryAbandonedWaitTest, ReadOwedToAnAbandonmentOutlivesAFailedCall) {
  struct Failure {
    FaultOp op;
    FaultKind kind;
    int times;  // -1: every call, so the conflict outlasts the wait budget
  };
  const Failure failures[] = {
      {FaultOp::kOpenFile, FaultKind::kSharingViolation, -1},
      {FaultOp::kOpenFile, FaultKind::kFail, 1},
      {FaultOp::kGetFileSize, FaultKind::kFail, 1},
      {FaultOp::kGetFileIdentity, FaultKind::kFail, 1},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(std::string(FaultOpName(failure.op)) + " kind " +
                 std::to_string(static_cast<int>(failure.kind)));
    std::u16string base = BaseWithTwoKeys();
    ASSERT_EQ(Reserve(base, "B", 1, 0), 101);  // the index is built
    // Damage under the index that only a read of the whole log finds: the
    // header and the last record stay as they were.
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(LogPathUnder(base), &bytes));
    bytes[16 + 3] ^= 0x20;  // the key digest of A's record
    ASSERT_TRUE(WriteWholeFile(LogPathUnder(base), bytes));
    ASSERT_EQ(Reserve(base, "B", 1, 0), 101);
    {
      FaultPlatform faults;
      faults.Arm(FaultOp::kWaitMutex, 1, FaultKind::kAbandoned, false);
      faults.ArmRun(failure.op, 1, failure.kind, failure.times);
      EXPECT_EQ(Reserve(base, "B", 1, 0), -1);
    }
    EXPECT_EQ(Reserve(base, "B", 1, 0), -3);
    EXPECT_EQ(Reserve(base, "C", 500, 1), -3);
    RemoveTree(base);
  }
}

}  // namespace
}  // namespace oravex_test
