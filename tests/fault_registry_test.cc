// Every platform call on the path of OX_MagicReservation, made to fail in
// turn, once and persistently: the result code, and what the next calls
// find in the log afterwards. Also a table of single faults with the log's
// size after each, failures that follow an abandoned wait, and the path
// form that file calls receive.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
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
    {FaultOp::kCreateNamedMutex, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kWaitMutex, FaultKind::kTimedOut, -4, After::kAsBefore, false},
    // An abandoned mutex is taken over; the call re-reads and goes on.
    {FaultOp::kWaitMutex, FaultKind::kAbandoned, 500, After::kApplied, false},
    // Taking back the log an earlier call suspended is only a shortcut: the
    // directory and the open follow as for a log never suspended.
    {FaultOp::kResumeFile, FaultKind::kFail, 500, After::kApplied, false},
    {FaultOp::kMakeDirectory, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kOpenFile, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kGetFileSize, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kGetFileIdentity, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kSetFilePosition, FaultKind::kFail, -1, After::kAsBefore, false},
    {FaultOp::kReadFile, FaultKind::kFail, -3, After::kAsBefore, true},
    {FaultOp::kWriteFile, FaultKind::kFail, -1, After::kAsBefore, true},
    // The part of the record that a short write left is taken back.
    {FaultOp::kWriteFile, FaultKind::kShortWrite, -1, After::kAsBefore, true},
    {FaultOp::kWriteFile, FaultKind::kTornWrite, -1, After::kAsBefore, true},
    // Space is reserved by the records that start a step (the first of a
    // log among them), not by this one: see FaultTest's FirstRecordSpace.
    {FaultOp::kFlushFile, FaultKind::kFail, -1, After::kApplied, true},
};

constexpr std::int64_t kHeaderAndTwoRecords = 16 + 2 * 80;

std::u16string LogPathUnder(const std::u16string& base,
                            const std::u16string& account = Account()) {
  oravex::Digest digest;
  EXPECT_TRUE(oravex::HashText(account, &digest));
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
                (base + oravex::kPathSeparator + u"MagicReservations").c_str(),
                oravex::DirectoryOwner::kHost),
            oravex::PlatformStatus::kOk);
  EXPECT_TRUE(WriteWholeFile(LogPathUnder(base), bytes));
  return base;
}

// Whether the nth call of `op` in `path` comes after the record's flush.
bool FollowsTheFlush(const std::vector<PlatformCall>& path, FaultOp op,
                     int nth) {
  bool flushed = false;
  for (const PlatformCall& call : path) {
    if (call.op == op && --nth == 0) return flushed;
    flushed = flushed || call.op == FaultOp::kFlushFile;
  }
  return false;
}

// A failure once the record is flushed: the key has its number, and the
// call reports it, but the index no longer knows the log's last change and
// reads it all again.
constexpr Case kAfterTheFlush = {FaultOp::kCount, FaultKind::kFail, 500,
                                 After::kApplied, true};

TEST(RegistryFaultTest, EveryCallOfAReservationFailsInTurn) {
  // The calls on the path, from a run without faults.
  int calls[static_cast<int>(FaultOp::kCount)] = {};
  std::vector<PlatformCall> path;
  {
    std::u16string base = BaseWithTwoKeys();
    FaultPlatform faults;
    faults.StartRecording();
    ASSERT_EQ(Reserve(base, "C", 500, 1), 500);
    path = faults.StopRecording();
    for (int op = 0; op < static_cast<int>(FaultOp::kCount); ++op) {
      calls[op] = faults.Calls(static_cast<FaultOp>(op));
    }
    RemoveTree(base);
  }

  int tried = 0;
  for (const Case& listed : kCases) {
    int on_path = calls[static_cast<int>(listed.op)];
    ASSERT_GT(on_path, 0) << FaultOpName(listed.op);
    for (int nth = 1; nth <= on_path; ++nth) {
      const bool after_flush = listed.op != FaultOp::kFlushFile &&
                               listed.kind == FaultKind::kFail &&
                               FollowsTheFlush(path, listed.op, nth);
      Case c = after_flush ? kAfterTheFlush : listed;
      c.op = listed.op;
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
// for a while, the taking back of the log the last call suspended as well.
// The call waits it out, and still reads the whole log again.
TEST(RegistryAbandonedWaitTest, SharingConflictOnTheOpenIsWaitedOut) {
  for (int conflicts : {1, 3, 20}) {
    SCOPED_TRACE(conflicts);
    std::u16string base = BaseWithTwoKeys();
    ASSERT_EQ(Reserve(base, "B", 1, 0), 101);  // the index is built
    {
      FaultPlatform faults;
      faults.Arm(FaultOp::kWaitMutex, 1, FaultKind::kAbandoned, false);
      faults.Arm(FaultOp::kResumeFile, 1, FaultKind::kSharingViolation,
                 false);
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
    // header and the last record the index read stay as they were, and a
    // record appended with it makes the change look like another's append.
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(LogPathUnder(base), &bytes));
    bytes[16 + 3] ^= 0x20;  // the key digest of A's record
    oravex::Digest key_hash;
    ASSERT_TRUE(oravex::HashText(u"E", &key_hash));
    oravex::ReservationRecord appended;
    ASSERT_TRUE(oravex::MakeReservationRecord(key_hash, 1, 600, &appended));
    bytes.append(reinterpret_cast<const char*>(&appended), sizeof(appended));
    ASSERT_TRUE(WriteWholeFile(LogPathUnder(base), bytes));
    ASSERT_EQ(Reserve(base, "B", 1, 0), 101);
    {
      FaultPlatform faults;
      faults.Arm(FaultOp::kWaitMutex, 1, FaultKind::kAbandoned, false);
      faults.ArmRun(failure.op, 1, failure.kind, failure.times);
      // An open fails whether it would take back the suspended log or not.
      if (failure.op == FaultOp::kOpenFile) {
        faults.ArmRun(FaultOp::kResumeFile, 1, failure.kind, failure.times);
      }
      EXPECT_EQ(Reserve(base, "B", 1, 0), -1);
    }
    EXPECT_EQ(Reserve(base, "B", 1, 0), -3);
    EXPECT_EQ(Reserve(base, "C", 500, 1), -3);
    RemoveTree(base);
  }
}

// What the log looks like when the faulty call begins.
enum class Start {
  kNoLog,         // nothing under the base directory
  kTwoRecords,    // A/1 -> 100 and B/1 -> 101, unknown to this process
  kTwoIndexed,    // the same, already indexed by this process
};

// One fault: the nth call (from 1) of `op` fails as `kind`, once.
struct FaultCase {
  const char* name;
  Start start;
  FaultOp op;
  FaultKind kind;
  int nth;
  std::int32_t allocate;   // of the faulty call, for key C/1 preferring 102
  std::int32_t result;     // of the faulty call
  std::int64_t size_after; // of the log after it, -1 for no file
  std::int32_t next;       // of the same call with the fault gone
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    base_ = MakeTempDir();
    account_ = UniqueAccount();
  }
  void TearDown() override { RemoveTree(base_); }

  std::int32_t Call(const char16_t* key, std::int32_t preferred,
                    std::int32_t allocate) {
    return OX_MagicReservation(Ox(account_).c_str(), Ox(key).c_str(), 1,
                               preferred, Ox(base_).c_str(), allocate);
  }
  std::u16string Log() const { return LogPathUnder(base_, account_); }

  std::u16string base_;
  std::u16string account_;
  FaultPlatform faults_;
};

TEST_P(FaultTest, GivesItsCodeAndTheNextCallFollowsTheFile) {
  const FaultCase& c = GetParam();
  if (c.start != Start::kNoLog) {
    ASSERT_EQ(Call(u"A", 100, 1), 100);
    ASSERT_EQ(Call(u"B", 100, 1), 101);
    if (c.start == Start::kTwoRecords) {
      // Forget the index: a copy of the log under a fresh base directory
      // is a path this process has never seen.
      std::string bytes;
      ASSERT_TRUE(ReadWholeFile(Log(), &bytes));
      RemoveTree(base_);
      base_ = MakeTempDir();
      ASSERT_EQ(Call(u"A", 100, 0), 0);  // creates the directory only
      ASSERT_TRUE(WriteWholeFile(Log(), bytes));
    }
  }

  faults_.Arm(c.op, c.nth, c.kind, false);
  EXPECT_EQ(Call(u"C", 102, c.allocate), c.result);
  EXPECT_EQ(faults_.Fired(), 1) << "the fault was never reached";
  EXPECT_EQ(FileSizeOf(Log()), c.size_after);

  // The faulty call would have chosen 102; a new reservation now prefers
  // 500, so 102 means the failed call's record is in the file.
  faults_.Disarm();
  EXPECT_EQ(Call(u"C", 500, 1), c.next);
  EXPECT_EQ(Call(u"C", 5, 0), c.next);
}

constexpr std::int32_t kIo = OX_E_IO;
constexpr std::int32_t kBad = OX_E_INCONSISTENT;
constexpr std::int32_t kChosen = 102;  // what the faulty call picked
constexpr std::int32_t kFresh = 500;   // a reservation made afterwards
constexpr FaultKind kFail = FaultKind::kFail;
constexpr FaultKind kShort = FaultKind::kShortWrite;

INSTANTIATE_TEST_SUITE_P(
    Table, FaultTest,
    ::testing::Values(
        // Digest of the account text, then of the key text: nothing touched.
        FaultCase{"AccountDigest", Start::kNoLog, FaultOp::kSha256, kFail, 1, 1,
                  kBad, -1, kFresh},
        FaultCase{"KeyDigest", Start::kNoLog, FaultOp::kSha256, kFail, 2, 1,
                  kBad, -1, kFresh},
        FaultCase{"MutexCreation", Start::kNoLog, FaultOp::kCreateNamedMutex,
                  kFail, 1, 1, kIo, -1, kFresh},
        FaultCase{"DirectoryCreation", Start::kNoLog, FaultOp::kMakeDirectory,
                  kFail, 1, 1, kIo, -1, kFresh},
        FaultCase{"OpenForLookup", Start::kTwoRecords, FaultOp::kOpenFile,
                  kFail, 1, 0, kIo, 176, kFresh},
        FaultCase{"OpenForReservation", Start::kNoLog, FaultOp::kOpenFile,
                  kFail, 1, 1, kIo, -1, kFresh},
        FaultCase{"Size", Start::kTwoIndexed, FaultOp::kGetFileSize, kFail, 1,
                  1, kIo, 176, kFresh},
        FaultCase{"Identity", Start::kTwoIndexed, FaultOp::kGetFileIdentity,
                  kFail, 1, 1, kIo, 176, kFresh},
        // A new log appears only with its header, flushed: until then there
        // is no log, and the next reservation creates it.
        FaultCase{"HeaderWrite", Start::kNoLog, FaultOp::kWriteFile, kFail, 1,
                  1, kIo, -1, kFresh},
        FaultCase{"HeaderShortWrite", Start::kNoLog, FaultOp::kWriteFile,
                  kShort, 1, 1, kIo, -1, kFresh},
        FaultCase{"HeaderFlush", Start::kNoLog, FaultOp::kFlushFile, kFail, 1,
                  1, kIo, -1, kFresh},
        FaultCase{"HeaderPlacement", Start::kNoLog, FaultOp::kPlaceFile, kFail,
                  1, 1, kIo, -1, kFresh},
        FaultCase{"HeaderSeek", Start::kTwoRecords, FaultOp::kSetFilePosition,
                  kFail, 1, 1, kIo, 176, kFresh},
        FaultCase{"ReplaySeek", Start::kTwoRecords, FaultOp::kSetFilePosition,
                  kFail, 2, 1, kIo, 176, kFresh},
        FaultCase{"HeaderRead", Start::kTwoRecords, FaultOp::kReadFile, kFail,
                  1, 1, kBad, 176, kFresh},
        FaultCase{"RecordRead", Start::kTwoRecords, FaultOp::kReadFile, kFail,
                  2, 1, kBad, 176, kFresh},
        // Account, key, then the two records of the replay.
        FaultCase{"RecordDigestInReplay", Start::kTwoRecords, FaultOp::kSha256,
                  kFail, 4, 0, kBad, 176, kFresh},
        // Account, key, then the new record: nothing written.
        FaultCase{"NewRecordDigest", Start::kTwoIndexed, FaultOp::kSha256,
                  kFail, 3, 1, kBad, 176, kFresh},
        FaultCase{"RecordWrite", Start::kTwoIndexed, FaultOp::kWriteFile, kFail,
                  1, 1, kIo, 176, kFresh},
        // Half a record is taken back at once.
        FaultCase{"RecordShortWrite", Start::kTwoIndexed, FaultOp::kWriteFile,
                  kShort, 1, 1, kIo, 176, kFresh},
        // The first record reserves the space of a step of records; without
        // it nothing is written, and the log keeps its header alone.
        FaultCase{"FirstRecordSpace", Start::kNoLog, FaultOp::kReserveFileSpace,
                  kFail, 1, 1, kIo, 16, kFresh},
        // The record is in the file: the next call finds the key with the
        // number the failed call chose.
        FaultCase{"RecordFlush", Start::kTwoIndexed, FaultOp::kFlushFile, kFail,
                  1, 1, kIo, 256, kChosen}),
    [](const auto& info) { return std::string(info.param.name); });

// The directory and the log are opened by their long-path form, so that a
// base directory near its limit still works where plain paths stop at 260
// units; the cache keeps the resolved text.
TEST(LongPathForm, FileCallsReceiveTheExtendedLengthPath) {
  const std::u16string base = MakeTempDir();
  const std::u16string account = UniqueAccount();
  std::u16string directory_path;
  std::u16string open_path;
  {
    FaultPlatform faults;
    faults.StartRecording();
    EXPECT_EQ(OX_MagicReservation(Ox(account).c_str(), Ox(u"A").c_str(), 1,
                                  100, Ox(base).c_str(), 1),
              100);
    for (const PlatformCall& call : faults.StopRecording()) {
      if (call.op == FaultOp::kMakeDirectory) directory_path = call.path;
      if (call.op == FaultOp::kOpenFile) open_path = call.path;
    }
  }

  const std::u16string dir =
      base + oravex::kPathSeparator + u"MagicReservations";
  EXPECT_EQ(directory_path, oravex::ExtendedLengthPath(dir));
  EXPECT_EQ(open_path,
            oravex::ExtendedLengthPath(LogPathUnder(base, account)));
  RemoveTree(base);
}

}  // namespace
}  // namespace oravex_test
