// A process that dies while an account's first log is being created: at the
// header's write, its flush, just before the log gets its name, or at the
// first record's write. No log is left without its header, and the next
// reservation, in this process, creates the log or goes on with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "oravex.h"
#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/fault_platform.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

std::int32_t Reserve(const std::u16string& base,
                     const std::u16string& account, std::int32_t preferred) {
  return OX_MagicReservation(Ox(account).c_str(), Ox("key").c_str(), 1,
                             preferred, Ox(base).c_str(), 1);
}

// args: base directory, account, operation, nth call. Reserves a key with
// the nth call of the operation made to end the process.
OX_CHILD_ROLE(ReserveAndDie) {
  if (args.size() != 4) return 90;
  FaultPlatform faults;
  faults.Arm(static_cast<FaultOp>(std::stoi(args[2])), std::stoi(args[3]),
             FaultKind::kCrash, false);
  return ExitCodeOf(
      Reserve(FromUtf8String(args[0]), FromUtf8String(args[1]), 100));
}

struct CrashCase {
  FaultOp op;
  int nth;
  bool log_made;  // the log had its name, with its header, before the crash
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << FaultOpName(c.op) << " call " << c.nth;
}

class CreationCrashTest : public testing::TestWithParam<CrashCase> {};

TEST_P(CreationCrashTest, LeavesNoLogWithoutItsHeader) {
  const CrashCase& c = GetParam();
  const std::u16string base = MakeTempDir();
  // Cases run in parallel; each has an account, and so a mutex, of its own.
  const std::u16string account = UniqueAccount();
  oravex::Digest digest;
  ASSERT_TRUE(oravex::HashText(account, &digest));
  const std::u16string log = base + oravex::kPathSeparator +
                             u"MagicReservations" + oravex::kPathSeparator +
                             oravex::ToLowerHex(digest) + u".wal";

  Child child = SpawnChild(
      "ReserveAndDie", {ToUtf8String(base), ToUtf8String(account),
                        std::to_string(static_cast<int>(c.op)),
                        std::to_string(c.nth)});
  EXPECT_EQ(WaitChild(child), kCrashExitCode) << "the child never died";
  EXPECT_EQ(FileSizeOf(log), c.log_made ? 16 : -1);

  // The child died holding the account's mutex; the next call goes on.
  EXPECT_EQ(Reserve(base, account, 100), 100);
  EXPECT_EQ(Reserve(base, account, 5), 100);
  EXPECT_EQ(FileSizeOf(log), 16 + 80);
  RemoveTree(base);
}

std::string NameOf(const testing::TestParamInfo<CrashCase>& info) {
  return std::string(FaultOpName(info.param.op)) + "_" +
         std::to_string(info.param.nth);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreationCrashTest,
    testing::Values(CrashCase{FaultOp::kWriteFile, 1, false},
                    CrashCase{FaultOp::kFlushFile, 1, false},
                    CrashCase{FaultOp::kPlaceFile, 1, false},
                    CrashCase{FaultOp::kWriteFile, 2, true}),
    NameOf);

}  // namespace
}  // namespace oravex_test
