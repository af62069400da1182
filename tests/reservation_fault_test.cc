// OX_MagicReservation against failing platform calls: each failure gives
// its result code, releases everything, and leaves the log and the index
// so that the next call (with the fault gone) answers as the file says.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <cstring>
#include <string>

#include "oravex.h"
#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex {
namespace {

using oravex_test::Ox;

enum class Op {
  kNone,
  kCreateMutex,
  kMakeDirectory,
  kOpen,
  kSize,
  kIdentity,
  kSeek,
  kRead,
  kWrite,
  kShortWrite,  // writes half of what is asked and reports that count
  kFlush,
  kReserve,
  kPlace,
  kSha256,
};

// The one fault of the running test: the `skip` + 1st call of `op` fails,
// and only that one. Reset by the fixture around every test.
struct FaultPlan {
  Op op = Op::kNone;
  int skip = 0;
  int calls = 0;
};
FaultPlan g_plan;

bool Strikes(Op op) {
  if (g_plan.op != op) return false;
  return g_plan.calls++ == g_plan.skip;
}

const PlatformOps& Real() { return NativePlatform(); }

PlatformOps FaultyOps() {
  PlatformOps ops = Real();
  ops.create_mutex = [](const char16_t* name, NativeHandle* mutex) {
    if (Strikes(Op::kCreateMutex)) return PlatformStatus::kFailed;
    return Real().create_mutex(name, mutex);
  };
  ops.create_directory = [](const char16_t* path, DirectoryOwner owner) {
    if (Strikes(Op::kMakeDirectory)) return PlatformStatus::kFailed;
    return Real().create_directory(path, owner);
  };
  ops.open_file = [](const char16_t* path, FileAccess access, FileShare share,
                     FileDisposition disposition, NativeHandle* file,
                     bool* created) {
    if (Strikes(Op::kOpen)) return PlatformStatus::kFailed;
    return Real().open_file(path, access, share, disposition, file, created);
  };
  ops.get_file_size = [](NativeHandle file, std::int64_t* size) {
    if (Strikes(Op::kSize)) return PlatformStatus::kFailed;
    return Real().get_file_size(file, size);
  };
  ops.get_file_identity = [](NativeHandle file, FileIdentity* identity) {
    if (Strikes(Op::kIdentity)) return PlatformStatus::kFailed;
    return Real().get_file_identity(file, identity);
  };
  ops.set_file_position = [](NativeHandle file, std::int64_t offset) {
    if (Strikes(Op::kSeek)) return PlatformStatus::kFailed;
    return Real().set_file_position(file, offset);
  };
  ops.read_file = [](NativeHandle file, void* buffer, std::uint32_t count,
                     std::uint32_t* done) {
    if (Strikes(Op::kRead)) return PlatformStatus::kFailed;
    return Real().read_file(file, buffer, count, done);
  };
  ops.write_file = [](NativeHandle file, const void* buffer,
                      std::uint32_t count, std::uint32_t* done) {
    if (Strikes(Op::kWrite)) return PlatformStatus::kFailed;
    if (Strikes(Op::kShortWrite)) count /= 2;
    return Real().write_file(file, buffer, count, done);
  };
  ops.flush_file = [](NativeHandle file) {
    if (Strikes(Op::kFlush)) return PlatformStatus::kFailed;
    return Real().flush_file(file);
  };
  ops.reserve_file_space = [](NativeHandle file, std::int64_t offset,
                              std::uint32_t count) {
    if (Strikes(Op::kReserve)) return PlatformStatus::kFailed;
    return Real().reserve_file_space(file, offset, count);
  };
  ops.place_file = [](NativeHandle file, const char16_t* path) {
    if (Strikes(Op::kPlace)) return PlatformStatus::kFailed;
    return Real().place_file(file, path);
  };
  ops.sha256 = [](const void* data, std::size_t size, std::uint8_t* digest) {
    if (Strikes(Op::kSha256)) return PlatformStatus::kFailed;
    return Real().sha256(data, size, digest);
  };
  return ops;
}

std::u16string NewAccount() {
  static unsigned sequence = 0;
  char digits[24];
  std::snprintf(digits, sizeof(digits), "%010u%06u",
                static_cast<unsigned>(oravex_test::ProcessId()), sequence++);
  return std::u16string(digits, digits + std::strlen(digits));
}

// What the log looks like when the faulty call begins.
enum class Start {
  kNoLog,         // nothing under the base directory
  kTwoRecords,    // A/1 -> 100 and B/1 -> 101, unknown to this process
  kTwoIndexed,    // the same, already indexed by this process
};

struct FaultCase {
  const char* name;
  Start start;
  Op op;
  int skip;
  std::int32_t allocate;   // of the faulty call, for key C/1 preferring 102
  std::int32_t result;     // of the faulty call
  std::int64_t size_after; // of the log after it, -1 for no file
  std::int32_t next;       // of the same call with the fault gone
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    base_ = oravex_test::MakeTempDir();
    account_ = NewAccount();
    ops_ = FaultyOps();
    g_plan = FaultPlan{};
    SetPlatform(&ops_);
  }
  void TearDown() override {
    SetPlatform(nullptr);
    g_plan = FaultPlan{};
    oravex_test::RemoveTree(base_);
  }

  std::int32_t Call(const char16_t* key, std::int32_t preferred,
                    std::int32_t allocate) {
    return OX_MagicReservation(Ox(account_).c_str(), Ox(key).c_str(), 1,
                               preferred, Ox(base_).c_str(), allocate);
  }
  std::u16string Log() const {
    Digest digest;
    EXPECT_TRUE(HashText(account_, &digest));
    return base_ + kPathSeparator + u"MagicReservations" + kPathSeparator +
           ToLowerHex(digest) + u".wal";
  }

  std::u16string base_;
  std::u16string account_;
  PlatformOps ops_;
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
      ASSERT_TRUE(oravex_test::ReadWholeFile(Log(), &bytes));
      oravex_test::RemoveTree(base_);
      base_ = oravex_test::MakeTempDir();
      ASSERT_EQ(Call(u"A", 100, 0), 0);  // creates the directory only
      ASSERT_TRUE(oravex_test::WriteWholeFile(Log(), bytes));
    }
  }

  g_plan.op = c.op;
  g_plan.skip = c.skip;
  EXPECT_EQ(Call(u"C", 102, c.allocate), c.result);
  EXPECT_GE(g_plan.calls, c.skip + 1) << "the fault was never reached";
  EXPECT_EQ(oravex_test::FileSizeOf(Log()), c.size_after);

  // The faulty call would have chosen 102; a new reservation now prefers
  // 500, so 102 means the failed call's record is in the file.
  g_plan.op = Op::kNone;
  EXPECT_EQ(Call(u"C", 500, 1), c.next);
  EXPECT_EQ(Call(u"C", 5, 0), c.next);
}

constexpr std::int32_t kIo = OX_E_IO;
constexpr std::int32_t kBad = OX_E_INCONSISTENT;
constexpr std::int32_t kChosen = 102;  // what the faulty call picked
constexpr std::int32_t kFresh = 500;   // a reservation made afterwards

INSTANTIATE_TEST_SUITE_P(
    Table, FaultTest,
    ::testing::Values(
        // Digest of the account text, then of the key text: nothing touched.
        FaultCase{"AccountDigest", Start::kNoLog, Op::kSha256, 0, 1, kBad, -1,
                  kFresh},
        FaultCase{"KeyDigest", Start::kNoLog, Op::kSha256, 1, 1, kBad, -1,
                  kFresh},
        FaultCase{"MutexCreation", Start::kNoLog, Op::kCreateMutex, 0, 1, kIo,
                  -1, kFresh},
        FaultCase{"DirectoryCreation", Start::kNoLog, Op::kMakeDirectory, 0,
                  1, kIo, -1, kFresh},
        FaultCase{"OpenForLookup", Start::kTwoRecords, Op::kOpen, 0, 0, kIo,
                  176, kFresh},
        FaultCase{"OpenForReservation", Start::kNoLog, Op::kOpen, 0, 1, kIo,
                  -1, kFresh},
        FaultCase{"Size", Start::kTwoIndexed, Op::kSize, 0, 1, kIo, 176, kFresh},
        FaultCase{"Identity", Start::kTwoIndexed, Op::kIdentity, 0, 1, kIo,
                  176, kFresh},
        // A new log appears only with its header, flushed: until then there
        // is no log, and the next reservation creates it.
        FaultCase{"HeaderWrite", Start::kNoLog, Op::kWrite, 0, 1, kIo, -1,
                  kFresh},
        FaultCase{"HeaderShortWrite", Start::kNoLog, Op::kShortWrite, 0, 1,
                  kIo, -1, kFresh},
        FaultCase{"HeaderFlush", Start::kNoLog, Op::kFlush, 0, 1, kIo, -1,
                  kFresh},
        FaultCase{"HeaderPlacement", Start::kNoLog, Op::kPlace, 0, 1, kIo, -1,
                  kFresh},
        FaultCase{"HeaderSeek", Start::kTwoRecords, Op::kSeek, 0, 1, kIo, 176,
                  kFresh},
        FaultCase{"ReplaySeek", Start::kTwoRecords, Op::kSeek, 1, 1, kIo, 176,
                  kFresh},
        FaultCase{"HeaderRead", Start::kTwoRecords, Op::kRead, 0, 1, kBad, 176,
                  kFresh},
        FaultCase{"RecordRead", Start::kTwoRecords, Op::kRead, 1, 1, kBad, 176,
                  kFresh},
        // Account, key, then the two records of the replay.
        FaultCase{"RecordDigestInReplay", Start::kTwoRecords, Op::kSha256, 3,
                  0, kBad, 176, kFresh},
        // Account, key, then the new record: nothing written.
        FaultCase{"NewRecordDigest", Start::kTwoIndexed, Op::kSha256, 2, 1,
                  kBad, 176, kFresh},
        FaultCase{"RecordWrite", Start::kTwoIndexed, Op::kWrite, 0, 1, kIo, 176,
                  kFresh},
        // Half a record is taken back at once; no space leaves nothing.
        FaultCase{"RecordShortWrite", Start::kTwoIndexed, Op::kShortWrite, 0,
                  1, kIo, 176, kFresh},
        FaultCase{"RecordSpace", Start::kTwoIndexed, Op::kReserve, 0, 1, kIo,
                  176, kFresh},
        // The record is in the file: the next call finds the key with the
        // number the failed call chose.
        FaultCase{"RecordFlush", Start::kTwoIndexed, Op::kFlush, 0, 1, kIo, 256,
                  kChosen}),
    [](const auto& info) { return std::string(info.param.name); });


// The directory and the log are opened by their long-path form, so that a
// base directory near its limit still works where plain paths stop at 260
// units; the cache keeps the resolved text.
std::u16string g_directory_path;
std::u16string g_open_path;

TEST(LongPathForm, FileCallsReceiveTheExtendedLengthPath) {
  const std::u16string base = oravex_test::MakeTempDir();
  PlatformOps ops = NativePlatform();
  ops.create_directory = [](const char16_t* path, DirectoryOwner owner) {
    g_directory_path = path;
    return Real().create_directory(path, owner);
  };
  ops.open_file = [](const char16_t* path, FileAccess access, FileShare share,
                     FileDisposition disposition, NativeHandle* file,
                     bool* created) {
    g_open_path = path;
    return Real().open_file(path, access, share, disposition, file, created);
  };
  SetPlatform(&ops);
  const std::u16string account = NewAccount();
  EXPECT_EQ(OX_MagicReservation(Ox(account).c_str(), Ox(u"A").c_str(), 1, 100,
                                Ox(base).c_str(), 1),
            100);
  SetPlatform(nullptr);

  Digest digest;
  ASSERT_TRUE(HashText(account, &digest));
  const std::u16string dir = base + kPathSeparator + u"MagicReservations";
  EXPECT_EQ(g_directory_path, ExtendedLengthPath(dir));
  EXPECT_EQ(g_open_path, ExtendedLengthPath(dir + kPathSeparator +
                                            ToLowerHex(digest) + u".wal"));
  oravex_test::RemoveTree(base);
}

}  // namespace
}  // namespace oravex
