// OX_MagicReservation end to end: results, the log file it writes, damaged
// logs, replaced logs, other processes, and failing platform calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oravex.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/child_role.h"
#include "support/fault_platform.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex {
namespace {

using oravex_test::Ox;
using oravex_test::OxString;

constexpr std::int32_t kLookup = 0;
constexpr std::int32_t kReserve = 1;

std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}
std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}


std::int32_t Reserve(const std::u16string& account, const std::u16string& key,
                     std::int64_t number, std::int32_t preferred,
                     const std::u16string& base, std::int32_t allocate) {
  return OX_MagicReservation(Ox(account).c_str(), Ox(key).c_str(), number,
                             preferred, Ox(base).c_str(), allocate);
}

std::u16string ReservationDirOf(const std::u16string& base) {
  return base + kPathSeparator + u"MagicReservations";
}

std::u16string LogPathOf(const std::u16string& base,
                         const std::u16string& account) {
  Digest digest;
  EXPECT_TRUE(HashText(account, &digest));
  return ReservationDirOf(base) + kPathSeparator + ToLowerHex(digest) +
         u".wal";
}

std::u16string MutexNameOf(const std::u16string& account) {
  Digest digest;
  EXPECT_TRUE(HashText(account, &digest));
  return u"Global\\VYN703_MAGIC_" + ToLowerHex(digest);
}

// --- Log fixtures, written byte by byte -------------------------------------

std::string HeaderBytes() {
  return std::string("\x31\x47\x41\x4D\x44\x4C\x45\x58\x01\x00\x00\x00\x50"
                     "\x00\x00\x00",
                     16);
}

std::string RecordBytes(const std::u16string& key_text, std::int64_t number,
                        std::int32_t magic) {
  Digest key_hash;
  EXPECT_TRUE(HashText(key_text, &key_hash));
  ReservationRecord record;
  EXPECT_TRUE(MakeReservationRecord(key_hash, number, magic, &record));
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

// Recomputes the digest after a change, so that only the changed rule fails.
std::string Redigested(std::string record) {
  std::uint8_t digest[kSha256Size];
  EXPECT_EQ(platform::Sha256(record.data(), 48, digest), PlatformStatus::kOk);
  std::memcpy(&record[48], digest, kSha256Size);
  return record;
}

std::string ReadLog(const std::u16string& path) {
  std::string bytes;
  EXPECT_TRUE(oravex_test::ReadWholeFile(path, &bytes));
  return bytes;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = oravex_test::MakeTempDir();
    account_ = oravex_test::UniqueAccount();
  }
  void TearDown() override {
    SetPlatform(nullptr);
    oravex_test::RemoveTree(base_);
  }

  std::int32_t Call(const std::u16string& key, std::int64_t number,
                    std::int32_t preferred, std::int32_t allocate) {
    return Reserve(account_, key, number, preferred, base_, allocate);
  }
  std::u16string Log() const { return LogPathOf(base_, account_); }
  void WriteLog(const std::string& bytes) {
    if (!oravex_test::PathExists(ReservationDirOf(base_))) {
      ASSERT_EQ(platform::MakeDirectory(ReservationDirOf(base_).c_str(),
                                        oravex::DirectoryOwner::kHost),
                PlatformStatus::kOk);
    }
    ASSERT_TRUE(oravex_test::WriteWholeFile(Log(), bytes));
  }

  // What every call gives once the log that this process read is gone.
  void ExpectVanishedLogRule();

  std::u16string base_;
  std::u16string account_;
};

// No handle is held between calls but the two the platform keeps for the
// account's next call, the log's and the mutex's (none on Windows): every
// later call leaves as many open as the first.
TEST_F(RegistryTest, CallsHoldNothingOpenBetweenThem) {
  const int before = oravex_test::OpenHandleCount();
  if (before < 0) GTEST_SKIP() << "the system does not count open handles";
  const int kept = oravex_test::PlatformKeepsHandles() ? 2 : 0;
  ASSERT_EQ(Call(u"first", 1, 100, kReserve), 100);
  EXPECT_EQ(oravex_test::OpenHandleCount(), before + kept);
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(Call(u"key" + Widen(std::to_string(n)), 1, 100, kReserve),
              100 + n);
    EXPECT_EQ(Call(u"first", 1, 7, kLookup), 100);
    EXPECT_EQ(oravex_test::OpenHandleCount(), before + kept) << n;
  }
}

// --- Worked examples ----------------------------------------------------

struct Step {
  const char* key;
  std::int64_t number;
  std::int32_t preferred;
  std::int32_t allocate;
  std::int32_t expected;
  std::int64_t log_size_after;
};

TEST_F(RegistryTest, WorkedExamplesInOneAccount) {
  const Step steps[] = {
      {"A", 1, 100, kReserve, 100, 96},
      {"A", 1, 5, kReserve, 100, 96},  // bound already: nothing written
      {"A", 1, 7, kLookup, 100, 96},
      {"B", 1, 100, kReserve, 101, 176},
      {"A", 2, 100, kReserve, 102, 256},  // same text, other number
      {"a", 1, 100, kReserve, 103, 336},  // letter case makes another key
      {"C", 1, 2147483646, kReserve, 2147483646, 416},
      {"D", 1, 2147483646, kReserve, 1, 496},  // wraps to 1
      {"E", 1, 1, kReserve, 2, 576},
      {"F", 1, 9, kLookup, 0, 576},
      {"A", 1, 100, kLookup, 100, 576},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.key) + "/" + std::to_string(s.number));
    EXPECT_EQ(Call(Widen(s.key), s.number, s.preferred, s.allocate),
              s.expected);
    EXPECT_EQ(oravex_test::FileSizeOf(Log()), s.log_size_after);
  }
}

TEST_F(RegistryTest, OneKeyInTwoAccountsMayGetTheSameNumber) {
  const std::u16string other = oravex_test::UniqueAccount();
  EXPECT_EQ(Call(u"A", 1, 100, kReserve), 100);
  EXPECT_EQ(Reserve(other, u"A", 1, 100, base_, kReserve), 100);
  EXPECT_EQ(Reserve(other, u"B", 1, 100, base_, kReserve), 101);
  EXPECT_EQ(Call(u"B", 1, 100, kLookup), 0);
}

TEST_F(RegistryTest, AccountsWithAndWithoutLeadingZerosAreApart) {
  // The unique account starts with zeros (its pid is padded): without
  // them it is another account, and still one no other test uses.
  const std::u16string padded = oravex_test::UniqueAccount();
  ASSERT_EQ(padded.front(), u'0');
  const std::u16string bare = padded.substr(padded.find_first_not_of(u'0'));
  EXPECT_EQ(Reserve(bare, u"A", 1, 100, base_, kReserve), 100);
  EXPECT_EQ(Reserve(padded, u"B", 1, 100, base_, kReserve), 100);
  EXPECT_EQ(Reserve(padded, u"A", 1, 100, base_, kLookup), 0);
  EXPECT_NE(LogPathOf(base_, bare), LogPathOf(base_, padded));
  EXPECT_NE(MutexNameOf(bare), MutexNameOf(padded));
  EXPECT_EQ(oravex_test::FileSizeOf(LogPathOf(base_, bare)), 96);
  EXPECT_EQ(oravex_test::FileSizeOf(LogPathOf(base_, padded)), 96);
}

TEST_F(RegistryTest, SameAccountUnderAnotherBaseIsAnotherRegistry) {
  const std::u16string other_base = oravex_test::MakeTempDir();
  EXPECT_EQ(Call(u"A", 1, 100, kReserve), 100);
  EXPECT_EQ(Reserve(account_, u"B", 1, 100, other_base, kReserve), 100);
  EXPECT_EQ(Reserve(account_, u"A", 1, 100, other_base, kLookup), 0);
  oravex_test::RemoveTree(other_base);
}

// A trailing separator names the same directory, and so the same log.
TEST_F(RegistryTest, BaseWithTrailingSeparatorNamesTheSameLog) {
  std::u16string with_separator = base_ + oravex::kPathSeparator;
  EXPECT_EQ(Reserve(account_, u"A", 1, 100, base_, kReserve), 100);
  EXPECT_EQ(Reserve(account_, u"A", 1, 7, with_separator, kLookup), 100);
  EXPECT_EQ(Reserve(account_, u"B", 1, 100, with_separator, kReserve), 101);
  EXPECT_EQ(Reserve(account_, u"B", 1, 7, base_, kLookup), 101);
}

TEST_F(RegistryTest, WritesTheHeaderAndRecordBytes) {
  // Account 42 and key A/1 -> 100, against SHA-256 values from a trusted
  // tool: the file name is the account digest, the record holds the key
  // digest and its own digest over bytes 0..47.
  EXPECT_EQ(Reserve(u"42", u"A", 1, 100, base_, kReserve), 100);
  const std::u16string log =
      ReservationDirOf(base_) + kPathSeparator +
      u"e24460917716856724254344202653c566f02f7c2074430cd4b9b6884b39c5cd.wal";
  const std::string bytes = ReadLog(log);
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(bytes.substr(0, 16), HeaderBytes());
  const unsigned char expected_record[80] = {
      0xe6, 0x1c, 0x21, 0xca, 0x71, 0x6b, 0x3b, 0x1a, 0xef, 0xb7, 0xd1, 0x19,
      0x8f, 0x83, 0x67, 0x9c, 0x4c, 0xa4, 0xd5, 0x96, 0xe5, 0x79, 0x22, 0x75,
      0xdd, 0x62, 0x03, 0xb4, 0x92, 0x16, 0x23, 0x7d, 0x01, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0xc2, 0xb0, 0xd1, 0x86, 0x89, 0xe8, 0xea, 0x2d, 0xff, 0xf8, 0x74, 0x28,
      0x1e, 0xd8, 0xde, 0xfa, 0x91, 0x57, 0x95, 0x08, 0x0f, 0xa5, 0x6b, 0xca,
      0x97, 0x6a, 0xfa, 0x76, 0x7f, 0x15, 0x8a, 0x48};
  EXPECT_EQ(bytes.substr(16),
            std::string(reinterpret_cast<const char*>(expected_record), 80));
}

// --- Arguments ----------------------------------------------------------

struct ArgCase {
  const char* name;
  std::u16string account;
  std::u16string key;
  std::int64_t number;
  std::int32_t preferred;
  int base_units;  // 0: the test's base; -1: empty; -2: null; else padded
  std::int32_t allocate;
  bool null_account;
  bool null_key;
  bool accepted;
};
void PrintTo(const ArgCase& c, std::ostream* os) { *os << c.name; }

ArgCase Valid(const char* name) {
  return ArgCase{name, u"12", u"K", 1, 100, 0, kReserve, false, false, true};
}

std::vector<ArgCase> ArgumentCases() {
  std::vector<ArgCase> cases;
  auto add = [&](ArgCase c, bool accepted) {
    c.accepted = accepted;
    cases.push_back(c);
  };
  ArgCase c = Valid("AccountOf32Digits");
  c.account = std::u16string(32, u'9');
  add(c, true);
  c = Valid("AccountOf33Digits"), c.account = std::u16string(33, u'9');
  add(c, false);
  c = Valid("AccountEmpty"), c.account = u"";
  add(c, false);
  c = Valid("AccountNull"), c.null_account = true;
  add(c, false);
  c = Valid("AccountWithLetter"), c.account = u"12a4";
  add(c, false);
  c = Valid("AccountWithMinus"), c.account = u"-12";
  add(c, false);
  c = Valid("AccountWithPlus"), c.account = u"+12";
  add(c, false);
  c = Valid("AccountWithFullwidthDigit"), c.account = u"1\xFF12";
  add(c, false);
  c = Valid("KeyOf1023Units"), c.key = std::u16string(1023, u'\xD800');
  add(c, true);
  c = Valid("KeyOf1024Units"), c.key = std::u16string(1024, u'k');
  add(c, false);
  c = Valid("KeyEmpty"), c.key = u"";
  add(c, false);
  c = Valid("KeyNull"), c.null_key = true;
  add(c, false);
  c = Valid("KeyNumberLargest"), c.number = 0x7FFFFFFFFFFFFFFFLL;
  add(c, true);
  c = Valid("KeyNumberZero"), c.number = 0;
  add(c, false);
  c = Valid("KeyNumberNegative"), c.number = -1;
  add(c, false);
  c = Valid("PreferredLargest"), c.preferred = 2147483646;
  add(c, true);
  c = Valid("PreferredOne"), c.preferred = 1;
  add(c, true);
  c = Valid("PreferredZero"), c.preferred = 0;
  add(c, false);
  c = Valid("PreferredInt32Max"), c.preferred = 2147483647;
  add(c, false);
  c = Valid("PreferredNegative"), c.preferred = -100;
  add(c, false);
  c = Valid("BaseOf220Units"), c.base_units = 220;
  add(c, true);
  c = Valid("BaseOf221Units"), c.base_units = 221;
  add(c, false);
  c = Valid("BaseEmpty"), c.base_units = -1;
  add(c, false);
  c = Valid("BaseNull"), c.base_units = -2;
  add(c, false);
  c = Valid("AllocateTwo"), c.allocate = 2;
  add(c, false);
  c = Valid("AllocateMinusOne"), c.allocate = -1;
  add(c, false);
  return cases;
}

class ArgumentTest : public RegistryTest,
                     public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentTest, RuleDecidesBeforeAnythingIsTouched) {
  const ArgCase& c = GetParam();
  std::u16string base = base_;
  if (c.base_units > 0) {
    // A real directory whose path has exactly that many units.
    const std::size_t pad = c.base_units - base_.size() - 1;
    ASSERT_LT(base_.size() + 1, static_cast<std::size_t>(c.base_units));
    base = base_ + kPathSeparator + std::u16string(pad, u'b');
    ASSERT_EQ(base.size(), static_cast<std::size_t>(c.base_units));
    ASSERT_EQ(platform::MakeDirectory(ExtendedLengthPath(base).c_str(),
                                      oravex::DirectoryOwner::kHost),
              PlatformStatus::kOk);
  }
  // Accepted cases keep the case's account shape with a value unique to
  // the test.
  std::u16string call_account = c.account;
  if (c.accepted) {
    call_account = oravex_test::UniqueAccount();
    if (c.account.size() == 32) call_account.insert(0, 16, u'8');
  }
  const OxString ox_account = Ox(call_account);
  const OxString ox_key = Ox(c.key);
  const OxString ox_base = Ox(c.base_units == -1 ? u"" : base);
  const std::int32_t result = OX_MagicReservation(
      c.null_account ? nullptr : ox_account.c_str(),
      c.null_key ? nullptr : ox_key.c_str(), c.number, c.preferred,
      c.base_units == -2 ? nullptr : ox_base.c_str(), c.allocate);
  if (c.accepted) {
    EXPECT_EQ(result, c.preferred);
    EXPECT_EQ(Reserve(call_account, c.key, c.number, 5, base, kLookup),
              c.preferred);
  } else {
    EXPECT_EQ(result, OX_E_ARGUMENT);
    EXPECT_FALSE(oravex_test::PathExists(ReservationDirOf(base_)));
    EXPECT_FALSE(oravex_test::PathExists(ReservationDirOf(base)));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ArgumentTest,
                         ::testing::ValuesIn(ArgumentCases()),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// --- Missing things -----------------------------------------------------

TEST_F(RegistryTest, LookupOfMissingLogCreatesOnlyTheDirectory) {
  EXPECT_EQ(Call(u"A", 1, 100, kLookup), 0);
  EXPECT_TRUE(oravex_test::PathExists(ReservationDirOf(base_)));
  EXPECT_FALSE(oravex_test::PathExists(Log()));
  EXPECT_EQ(Call(u"A", 1, 100, kLookup), 0);
  EXPECT_FALSE(oravex_test::PathExists(Log()));
}

TEST_F(RegistryTest, MissingBaseDirectoryIsAnIoFailure) {
  const std::u16string missing = base_ + kPathSeparator + u"absent";
  for (std::int32_t allocate : {kLookup, kReserve}) {
    EXPECT_EQ(Reserve(account_, u"A", 1, 100, missing, allocate), OX_E_IO);
  }
  EXPECT_FALSE(oravex_test::PathExists(missing));
}

// Only a missing log is "nothing reserved"; a file standing where the
// reservation directory should be makes the log unreachable.
TEST_F(RegistryTest, FileInPlaceOfTheDirectoryIsAnIoFailure) {
  ASSERT_TRUE(oravex_test::WriteWholeFile(ReservationDirOf(base_), "x"));
  for (std::int32_t allocate : {kLookup, kReserve}) {
    EXPECT_EQ(Call(u"A", 1, 100, allocate), OX_E_IO) << allocate;
  }
}

TEST_F(RegistryTest, DevicePathBaseIsUsedAsGiven) {
  if (kPathSeparator != u'\\') GTEST_SKIP() << "a Windows path form";
  const std::u16string device = u"\\\\.\\" + base_;
  EXPECT_EQ(Reserve(account_, u"A", 1, 100, device, kReserve), 100);
  EXPECT_EQ(Reserve(account_, u"A", 1, 5, device, kLookup), 100);
  EXPECT_EQ(ReadLog(Log()).size(), 16u + 80u);
}

// --- Damaged logs -------------------------------------------------------

struct Damage {
  const char* name;
  std::string (*bytes)();
};
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

std::string ThreeRecords() {
  return HeaderBytes() + RecordBytes(u"A", 1, 100) + RecordBytes(u"B", 1, 101) +
         RecordBytes(u"C", 1, 102);
}

// Header damage first, then damage that arrives as an appended record
// (from TornLastRecord on).
const Damage kDamages[] = {
    {"EmptyFile", [] { return std::string(); }},
    {"PartialHeader", [] { return HeaderBytes().substr(0, 9); }},
    {"HeaderVersion2",
     [] {
       std::string b = ThreeRecords();
       b[8] = 2;
       return b;
     }},
    {"HeaderRecordSize81",
     [] {
       std::string b = ThreeRecords();
       b[12] = 81;
       return b;
     }},
    {"BadSignature",
     [] {
       std::string b = ThreeRecords();
       b[0] = 0x30;
       return b;
     }},
    {"DigestChangedInTheMiddle",
     [] {
       std::string b = ThreeRecords();
       b[16 + 80 + 3] ^= 0x40;  // key_hash of record 1
       return b;
     }},
    {"TornLastRecord",
     [] { return ThreeRecords() + RecordBytes(u"D", 1, 103).substr(0, 40); }},
    {"RepeatedKey",
     [] { return ThreeRecords() + RecordBytes(u"B", 1, 200); }},
    {"RepeatedMagic",
     [] { return ThreeRecords() + RecordBytes(u"D", 1, 101); }},
    {"ReservedNotZero",
     [] {
       std::string r = RecordBytes(u"D", 1, 103);
       r[45] = 1;
       return ThreeRecords() + Redigested(r);
     }},
    {"KeyNumberZero",
     [] {
       std::string r = RecordBytes(u"D", 1, 103);
       r[32] = 0;
       return ThreeRecords() + Redigested(r);
     }},
    {"MagicInt32Max",
     [] {
       std::string r = RecordBytes(u"D", 1, 103);
       r.replace(40, 4, "\xff\xff\xff\x7f", 4);
       return ThreeRecords() + Redigested(r);
     }},
};

class DamagedLogTest : public RegistryTest,
                       public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedLogTest, FailsOnEveryCallAndChangesNothing) {
  const std::string damaged = GetParam().bytes();
  WriteLog(damaged);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Call(u"A", 1, 100, kLookup), OX_E_INCONSISTENT);
    EXPECT_EQ(Call(u"A", 1, 100, kReserve), OX_E_INCONSISTENT);
    EXPECT_EQ(Call(u"Z", 1, 500, kReserve), OX_E_INCONSISTENT);
  }
  EXPECT_EQ(ReadLog(Log()), damaged);
}

class AppendedDamageTest : public DamagedLogTest {};

TEST_P(AppendedDamageTest, FailsOnEveryCallOnceItArrives) {
  // The process has indexed a valid log; damage that arrives with an
  // append resets the index and is then met on every call, including
  // lookups of keys that were valid before.
  WriteLog(ThreeRecords());
  ASSERT_EQ(Call(u"B", 1, 5, kLookup), 101);
  const std::string damaged = GetParam().bytes();
  ASSERT_GT(damaged.size(), ThreeRecords().size());
  WriteLog(damaged);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Call(u"B", 1, 5, kLookup), OX_E_INCONSISTENT);
    EXPECT_EQ(Call(u"Y", 1, 5, kReserve), OX_E_INCONSISTENT);
  }
  EXPECT_EQ(ReadLog(Log()), damaged);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedLogTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });
// The damages that arrive as an append to a log that was valid.
INSTANTIATE_TEST_SUITE_P(Cases, AppendedDamageTest,
                         ::testing::ValuesIn(kDamages + 6, kDamages + 12),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RegistryTest, MendedLogIsReadAgainFromTheStart) {
  WriteLog(ThreeRecords() + RecordBytes(u"D", 1, 101));  // repeated magic
  EXPECT_EQ(Call(u"A", 1, 5, kLookup), OX_E_INCONSISTENT);
  WriteLog(ThreeRecords() + RecordBytes(u"D", 1, 103));
  EXPECT_EQ(Call(u"D", 1, 5, kLookup), 103);
  EXPECT_EQ(Call(u"A", 1, 5, kLookup), 100);
  EXPECT_EQ(Call(u"E", 1, 100, kReserve), 104);
}

// --- Logs that vanish or are replaced ------------------------------------

// The reference's rule: a lookup of a log that vanished while this process
// remembers records of it gives 0, as for a log never made; a reservation
// gives -3 and leaves an empty log, on which every later call gives -3.
TEST_F(RegistryTest, LogDeletedWhileRemembered) {
  for (const bool whole_directory : {false, true}) {
    SCOPED_TRACE(whole_directory ? "directory removed" : "log removed");
    account_ = oravex_test::UniqueAccount();
    ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
    if (whole_directory) {
      oravex_test::RemoveTree(ReservationDirOf(base_));
      ASSERT_FALSE(oravex_test::PathExists(ReservationDirOf(base_)));
    } else {
      ASSERT_TRUE(oravex_test::RemoveFile(Log()));
    }
    ExpectVanishedLogRule();
  }
}

void RegistryTest::ExpectVanishedLogRule() {
  EXPECT_EQ(Call(u"A", 1, 100, kLookup), 0);
  EXPECT_FALSE(oravex_test::PathExists(Log()));
  // Reserving now would hand out numbers the old log had bound.
  EXPECT_EQ(Call(u"A", 1, 100, kReserve), OX_E_INCONSISTENT);
  EXPECT_EQ(oravex_test::FileSizeOf(Log()), 0);
  EXPECT_EQ(Call(u"A", 1, 100, kReserve), OX_E_INCONSISTENT);
  EXPECT_EQ(Call(u"B", 1, 100, kLookup), OX_E_INCONSISTENT);
  EXPECT_EQ(oravex_test::FileSizeOf(Log()), 0);
}

// Writes the replacement beside the log and moves it over, so that the new
// file is a different file while the old one still exists.
void ReplaceFile(const std::u16string& path, const std::string& bytes) {
  const std::u16string aside = path + u".new";
  ASSERT_TRUE(oravex_test::WriteWholeFile(aside, bytes));
  std::error_code error;
  std::filesystem::rename(std::filesystem::path(aside),
                          std::filesystem::path(path), error);
  ASSERT_FALSE(error) << error.message();
}

struct Replacement {
  const char* name;
  std::string (*bytes)();
  std::int32_t next_from_500;  // what a new key preferring 500 gets
};
void PrintTo(const Replacement& c, std::ostream* os) { *os << c.name; }

const Replacement kReplacements[] = {
    {"Shorter", [] { return HeaderBytes() + RecordBytes(u"B", 1, 500); }, 501},
    {"EqualLength",
     [] {
       return HeaderBytes() + RecordBytes(u"B", 1, 500) +
              RecordBytes(u"C", 1, 501) + RecordBytes(u"D", 1, 502);
     },
     503},
    {"Longer",
     [] {
       return HeaderBytes() + RecordBytes(u"B", 1, 500) +
              RecordBytes(u"C", 1, 501) + RecordBytes(u"D", 1, 502) +
              RecordBytes(u"E", 1, 503);
     },
     504},
};

class ReplacedLogTest : public RegistryTest,
                        public ::testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedLogTest, AnswersFollowTheNewFile) {
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
  ASSERT_EQ(Call(u"X", 1, 100, kReserve), 101);
  ASSERT_EQ(Call(u"Y", 1, 100, kReserve), 102);
  ReplaceFile(Log(), GetParam().bytes());

  EXPECT_EQ(Call(u"B", 1, 7, kLookup), 500);
  EXPECT_EQ(Call(u"A", 1, 7, kLookup), 0);
  EXPECT_EQ(Call(u"X", 1, 7, kLookup), 0);
  EXPECT_EQ(Call(u"A", 1, 500, kReserve), GetParam().next_from_500);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacedLogTest,
                         ::testing::ValuesIn(kReplacements),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A log replaced under its name by one that keeps the file's identity and
// is at least as long: the index must still follow the new file.
//
// The file's identity is pinned for these tests, as on a file system that
// gives a new file the identity of a deleted one (ext4 reuses inode numbers;
// ReFS file IDs need not be unique); a log rewritten in place keeps it on
// every file system anyway.
const PlatformOps& PinnedIdentityOps() {
  static const PlatformOps ops = [] {
    PlatformOps pinned = NativePlatform();
    pinned.get_file_identity = [](NativeHandle, FileIdentity* identity) {
      *identity = FileIdentity{7, 7};
      return PlatformStatus::kOk;
    };
    return pinned;
  }();
  return ops;
}

// What this process indexes first: A = 100, X = 101, Y = 102.
const char* const kIndexedKeys[] = {"A", "X", "Y"};

// The new file holds B, C, D (and E) at 103, 104, 105 (and 106): numbers
// that the old index thinks free, and keys that it does not know.
const char* const kNewKeys[] = {"B", "C", "D", "E"};
std::string NewLogRecords(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes += RecordBytes(Widen(kNewKeys[i]), 1, 103 + i);
  }
  return bytes;
}

enum class HowReplaced {
  kRewrittenInPlace,     // the test writes other bytes over the file
  kCopiedOver,           // a copy of a log the library wrote elsewhere
  kRecreatedByAProcess,  // deleted; another process starts the log anew
  kRecreatedByTheTest,   // deleted; the test writes a new file
};

struct InPlaceReplacement {
  const char* name;
  HowReplaced how;
  int records;  // in the new file: 3 is the old file's length, 4 longer
};
void PrintTo(const InPlaceReplacement& c, std::ostream* os) { *os << c.name; }

// The first call after the replacement, each of which a stale index
// answers wrongly: 0 for a key the file holds, a second record for a key
// the file holds, a number the file has bound already.
enum class FirstCall {
  kLookupOfNewKey,
  kReserveOfNewKey,
  kReserveOfFreeLookingNumber,
};

class SameIdentityReplacementTest
    : public RegistryTest,
      public ::testing::WithParamInterface<InPlaceReplacement> {
 protected:
  // A log of `records` new records, written the way the case says.
  void Replace(const InPlaceReplacement& c) {
    switch (c.how) {
      case HowReplaced::kRewrittenInPlace:
        ASSERT_TRUE(oravex_test::WriteWholeFile(
            Log(), HeaderBytes() + NewLogRecords(c.records)));
        break;
      case HowReplaced::kCopiedOver: {
        // The backup: the same account's log under another base directory.
        const std::u16string other = oravex_test::MakeTempDir();
        for (int i = 0; i < c.records; ++i) {
          ASSERT_EQ(
              Reserve(account_, Widen(kNewKeys[i]), 1, 103, other, kReserve),
              103 + i);
        }
        const std::string copy = ReadLog(LogPathOf(other, account_));
        oravex_test::RemoveTree(other);
        ASSERT_EQ(copy, HeaderBytes() + NewLogRecords(c.records));
        ASSERT_TRUE(oravex_test::WriteWholeFile(Log(), copy));
        break;
      }
      case HowReplaced::kRecreatedByAProcess: {
        ASSERT_TRUE(oravex_test::RemoveFile(Log()));
        for (int i = 0; i < c.records; ++i) {
          oravex_test::Child child = oravex_test::SpawnChild(
              "reservation_call",
              {Narrow(base_), Narrow(account_), kNewKeys[i], "1", "103", "1",
               std::to_string(103 + i)});
          ASSERT_EQ(oravex_test::WaitChild(child), 0) << kNewKeys[i];
        }
        break;
      }
      case HowReplaced::kRecreatedByTheTest:
        ASSERT_TRUE(oravex_test::RemoveFile(Log()));
        ASSERT_TRUE(oravex_test::WriteWholeFile(
            Log(), HeaderBytes() + NewLogRecords(c.records)));
        break;
    }
    ASSERT_EQ(ReadLog(Log()), HeaderBytes() + NewLogRecords(c.records));
  }
};

// Every key once, every number once, each record valid.
void ExpectSoundLog(const std::string& bytes) {
  ASSERT_EQ((bytes.size() - 16) % 80, 0u);
  std::set<std::string> keys;
  std::set<std::int32_t> numbers;
  for (std::size_t at = 16; at < bytes.size(); at += 80) {
    RecordFields fields;
    ASSERT_EQ(CheckReservationRecord(bytes.data() + at, 80, &fields),
              ReservationVerdict::kValid);
    EXPECT_TRUE(keys.insert(bytes.substr(at, 40)).second) << "key repeated";
    EXPECT_TRUE(numbers.insert(fields.magic_number).second)
        << fields.magic_number << " bound twice";
  }
}

TEST_P(SameIdentityReplacementTest, AnswersFollowTheNewFile) {
  const InPlaceReplacement& c = GetParam();
  const std::int32_t next_free = 103 + c.records;
  for (FirstCall first : {FirstCall::kLookupOfNewKey,
                          FirstCall::kReserveOfNewKey,
                          FirstCall::kReserveOfFreeLookingNumber}) {
    SCOPED_TRACE(static_cast<int>(first));
    account_ = oravex_test::UniqueAccount();
    SetPlatform(&PinnedIdentityOps());
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(Call(Widen(kIndexedKeys[i]), 1, 100, kReserve), 100 + i);
    }
    Replace(c);
    if (HasFatalFailure()) return;

    switch (first) {
      case FirstCall::kLookupOfNewKey:
        EXPECT_EQ(Call(u"B", 1, 7, kLookup), 103);
        break;
      case FirstCall::kReserveOfNewKey:
        EXPECT_EQ(Call(u"C", 1, 7, kReserve), 104);
        break;
      case FirstCall::kReserveOfFreeLookingNumber:
        EXPECT_EQ(Call(u"Z", 1, 103, kReserve), next_free);
        break;
    }
    EXPECT_EQ(Call(u"D", 1, 7, kReserve), 105);
    EXPECT_EQ(Call(u"A", 1, 7, kLookup), 0);
    EXPECT_EQ(Call(u"X", 1, 103, kReserve),
              first == FirstCall::kReserveOfFreeLookingNumber ? next_free + 1
                                                              : next_free);
    SetPlatform(nullptr);
    ExpectSoundLog(ReadLog(Log()));
    // A process that never saw the old file reads the same.
    oravex_test::Child child = oravex_test::SpawnChild(
        "reservation_call",
        {Narrow(base_), Narrow(account_), "B", "1", "7", "0", "103"});
    EXPECT_EQ(oravex_test::WaitChild(child), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameIdentityReplacementTest,
    ::testing::Values(
        InPlaceReplacement{"RewrittenInPlaceSameLength",
                           HowReplaced::kRewrittenInPlace, 3},
        InPlaceReplacement{"RewrittenInPlaceLonger",
                           HowReplaced::kRewrittenInPlace, 4},
        InPlaceReplacement{"CopyOfAnotherLogOverIt", HowReplaced::kCopiedOver,
                           3},
        InPlaceReplacement{"RecreatedByAProcessSameLength",
                           HowReplaced::kRecreatedByAProcess, 3},
        InPlaceReplacement{"RecreatedByAProcessLonger",
                           HowReplaced::kRecreatedByAProcess, 4},
        InPlaceReplacement{"RecreatedByTheTestSameLength",
                           HowReplaced::kRecreatedByTheTest, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A header changed in place under an index that was built: the call must
// see it, as a replay from the start would.
TEST_F(RegistryTest, HeaderChangedUnderAnIndexIsSeen) {
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
  std::string bytes = ReadLog(Log());
  bytes[8] = 2;  // format_version
  ASSERT_TRUE(oravex_test::WriteWholeFile(Log(), bytes));
  EXPECT_EQ(Call(u"A", 1, 7, kLookup), OX_E_INCONSISTENT);
  EXPECT_EQ(Call(u"B", 1, 7, kReserve), OX_E_INCONSISTENT);
  EXPECT_EQ(ReadLog(Log()), bytes);
}

// A log rewritten in place with the same length and the same last record,
// an earlier record now binding another key to another number: the next
// call reads it all again, so answers follow the file and no number goes to
// two keys.
TEST_F(RegistryTest, RecordRewrittenInPlaceUnderAnIndexIsSeen) {
  ASSERT_EQ(Call(u"k1", 1, 100, kReserve), 100);
  ASSERT_EQ(Call(u"k2", 1, 100, kReserve), 101);
  ASSERT_EQ(Call(u"k3", 1, 100, kReserve), 102);
  std::string bytes = ReadLog(Log());
  ASSERT_EQ(bytes.size(), 16u + 3 * 80);
  bytes.replace(16 + 80, 80, RecordBytes(u"k4", 1, 105));
  // Where file times move only with the clock's tick, a tick must pass for
  // the rewrite to show apart from the last append.
  oravex_test::SleepMs(20);
  ASSERT_TRUE(oravex_test::WriteWholeFile(Log(), bytes));
  EXPECT_EQ(Call(u"k5", 1, 105, kReserve), 106);
  EXPECT_EQ(Call(u"k2", 1, 7, kLookup), 0);
  EXPECT_EQ(Call(u"k4", 1, 7, kLookup), 105);
  EXPECT_EQ(ReadLog(Log()).substr(0, bytes.size()), bytes);
}

// --- Threads and processes ------------------------------------------------

TEST_F(RegistryTest, ThreadsOfOneProcessNeverShareANumber) {
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 50;
  std::vector<std::vector<std::int32_t>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &results] {
      for (int k = 0; k < kKeysPerThread; ++k) {
        results[t].push_back(Call(u"T", t * 1000 + k + 1, 100, kReserve));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::int32_t> numbers;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysPerThread; ++k) {
      ASSERT_GT(results[t][k], 0);
      numbers.insert(results[t][k]);
      EXPECT_EQ(Call(u"T", t * 1000 + k + 1, 7, kLookup), results[t][k]);
    }
  }
  EXPECT_EQ(numbers.size(), std::size_t{kThreads * kKeysPerThread});
  EXPECT_EQ(*numbers.begin(), 100);
  EXPECT_EQ(*numbers.rbegin(), 100 + kThreads * kKeysPerThread - 1);
}

// args: base, account, key, key_number, preferred, allocate, expected.
OX_CHILD_ROLE(reservation_call) {
  if (args.size() != 7) return 2;
  const std::int32_t result =
      Reserve(Widen(args[1]), Widen(args[2]), std::stoll(args[3]),
              std::stoi(args[4]), Widen(args[0]), std::stoi(args[5]));
  return result == std::stoi(args[6]) ? 0 : 1;
}

// args: account, ready_path, release_path. Holds the account's mutex until
// release_path appears (or for 60 s), or until it is killed.
OX_CHILD_ROLE(reservation_hold_mutex) {
  if (args.size() != 3) return 2;
  UniqueMutex mutex;
  if (platform::CreateNamedMutex(MutexNameOf(Widen(args[0])).c_str(),
                                 mutex.out()) != PlatformStatus::kOk) {
    return 3;
  }
  MutexOwnership held;
  if (held.Wait(mutex.get(), 5000) != PlatformStatus::kOk) return 4;
  if (!oravex_test::WriteWholeFile(Widen(args[1]), "held")) return 5;
  for (int waited = 0; waited < 60000; waited += 10) {
    if (oravex_test::PathExists(Widen(args[2]))) break;
    oravex_test::SleepMs(10);
  }
  return 0;
}

// The ballast of a dying holder, reachable so that filling it is kept.
char* volatile g_ballast = nullptr;
std::u16string g_in_flush_marker;

// args: base, account, key, marker, heap_mb. Fills a heap of heap_mb MiB,
// then reserves key/1 preferring 500 and dies inside the record's flush,
// after writing the marker and letting another process start waiting for
// the account's mutex. Writes marker + ".noheap" when the heap is refused.
OX_CHILD_ROLE(reservation_die_in_flush) {
  if (args.size() != 5) return 2;
  g_in_flush_marker = Widen(args[3]);
  const std::size_t heap = static_cast<std::size_t>(std::stoul(args[4])) << 20;
  g_ballast = new (std::nothrow) char[heap];
  if (g_ballast == nullptr) {
    return oravex_test::WriteWholeFile(g_in_flush_marker + u".noheap", "")
               ? 6
               : 5;
  }
  std::memset(g_ballast, 1, heap);
  static PlatformOps ops = NativePlatform();
  ops.flush_file = [](NativeHandle) {
    (void)oravex_test::WriteWholeFile(g_in_flush_marker, "in flush");
    oravex_test::SleepMs(300);
    oravex_test::KillThisProcess();
    return PlatformStatus::kFailed;
  };
  SetPlatform(&ops);
  (void)Reserve(Widen(args[1]), Widen(args[2]), 1, 500, Widen(args[0]),
                kReserve);
  return 3;  // the flush never returns
}

class ProcessTest : public RegistryTest {
 protected:
  std::int32_t ChildCall(const char* key, std::int64_t number,
                         std::int32_t preferred, std::int32_t allocate,
                         std::int32_t expected) {
    oravex_test::Child child = oravex_test::SpawnChild(
        "reservation_call",
        {Narrow(base_), Narrow(account_), key, std::to_string(number),
         std::to_string(preferred), std::to_string(allocate),
         std::to_string(expected)});
    return oravex_test::WaitChild(child);
  }

  // Reserves A (100) and B (101), then damages A's record, with a record
  // appended in the same write so that it looks like another's append:
  // while the index is trusted this goes unseen, and B is still found.
  void DamageAnIndexedRecord() {
    ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
    ASSERT_EQ(Call(u"B", 1, 100, kReserve), 101);
    std::string bytes = ReadLog(Log());
    bytes[16 + 5] ^= 0x01;
    bytes += RecordBytes(u"E", 1, 600);
    WriteLog(bytes);
    ASSERT_EQ(Call(u"B", 1, 5, kLookup), 101);
  }

  // Starts a child that owns the account's mutex once this returns.
  oravex_test::Child HoldMutexInChild() {
    ready_ = base_ + kPathSeparator + u"held";
    release_ = base_ + kPathSeparator + u"release";
    oravex_test::Child child = oravex_test::SpawnChild(
        "reservation_hold_mutex",
        {Narrow(account_), Narrow(ready_), Narrow(release_)});
    for (int waited = 0; waited < 30000 && !oravex_test::PathExists(ready_);
         waited += 10) {
      oravex_test::SleepMs(10);
    }
    EXPECT_TRUE(oravex_test::PathExists(ready_)) << "child never held it";
    return child;
  }

  // Kills the holder while this process keeps a handle to the mutex: a
  // Windows mutex that no process has open is gone, and with it the news
  // of its abandonment.
  void KillHolder(oravex_test::Child& child) {
    UniqueMutex witness;
    ASSERT_EQ(platform::CreateNamedMutex(MutexNameOf(account_).c_str(),
                                         witness.out()),
              PlatformStatus::kOk);
    oravex_test::KillChild(child);
    witness_ = std::move(witness);
  }
  void TearDown() override {
    witness_.Close();
    RegistryTest::TearDown();
  }

  std::u16string ready_;
  std::u16string release_;
  UniqueMutex witness_;
};

TEST_F(ProcessTest, KeyReservedByAChildIsFoundByTheParent) {
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);  // the parent has an index
  ASSERT_EQ(ChildCall("A", 1, 5, kLookup, 100), 0);
  ASSERT_EQ(ChildCall("B", 1, 100, kReserve, 101), 0);
  EXPECT_EQ(Call(u"B", 1, 5, kLookup), 101);
  EXPECT_EQ(Call(u"C", 1, 100, kReserve), 102);
  EXPECT_EQ(ChildCall("C", 1, 5, kLookup, 102), 0);
}

TEST_F(ProcessTest, MutexHeldElsewhereGivesMutexFailure) {
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
  oravex_test::Child child = HoldMutexInChild();
  EXPECT_EQ(Call(u"A", 1, 5, kLookup), OX_E_MUTEX);
  EXPECT_EQ(Call(u"B", 1, 5, kReserve), OX_E_MUTEX);
  // Other accounts are not held up by it.
  EXPECT_EQ(Reserve(oravex_test::UniqueAccount(), u"A", 1, 9, base_, kReserve), 9);
  ASSERT_TRUE(oravex_test::WriteWholeFile(release_, "go"));
  EXPECT_EQ(oravex_test::WaitChild(child), 0);
  EXPECT_EQ(Call(u"B", 1, 5, kReserve), 5);
  EXPECT_EQ(oravex_test::FileSizeOf(Log()), 176);
}

TEST_F(ProcessTest, HolderKilledMakesTheNextCallReadTheWholeLog) {
  ASSERT_NO_FATAL_FAILURE(DamageAnIndexedRecord());

  oravex_test::Child child = HoldMutexInChild();
  KillHolder(child);
  EXPECT_EQ(Call(u"B", 1, 5, kLookup), OX_E_INCONSISTENT);
  EXPECT_EQ(Call(u"B", 1, 5, kLookup), OX_E_INCONSISTENT);
}

// With no other handle open, the mutex dies with its holder, whatever this
// process kept of it between its calls: the next call meets a new mutex and
// trusts its index, as on Windows, where the damage below goes unseen.
TEST_F(ProcessTest, HolderKilledWithTheOnlyHandleLeavesANewMutex) {
  ASSERT_NO_FATAL_FAILURE(DamageAnIndexedRecord());

  oravex_test::Child child = HoldMutexInChild();
  oravex_test::KillChild(child);
  EXPECT_EQ(Call(u"B", 1, 5, kLookup), 101);
  EXPECT_EQ(Call(u"C", 1, 100, kReserve), 102);
}

TEST_F(ProcessTest, HolderKilledOnAValidLogLetsTheNextCallGoOn) {
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
  oravex_test::Child child = HoldMutexInChild();
  KillHolder(child);
  EXPECT_EQ(Call(u"A", 1, 5, kLookup), 100);
  EXPECT_EQ(Call(u"B", 1, 100, kReserve), 101);
}

// The mutex passes to the waiter before the dead holder's descriptors are
// closed; a large heap makes that gap long. The waiter's call must wait out
// the holder's open of the log and read the whole log again.
TEST_F(ProcessTest, HolderDyingInItsFlushLeavesTheWaitersCallWhole) {
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
  ASSERT_EQ(Call(u"B", 1, 100, kReserve), 101);
  // The news of the abandonment must outlive the holder.
  ASSERT_EQ(platform::CreateNamedMutex(MutexNameOf(account_).c_str(),
                                       witness_.out()),
            PlatformStatus::kOk);
  const std::u16string marker = base_ + kPathSeparator + u"in_flush";
  oravex_test::Child child = oravex_test::SpawnChild(
      "reservation_die_in_flush",
      {Narrow(base_), Narrow(account_), "K", Narrow(marker), "512"});
  for (int waited = 0; waited < 30000 && !oravex_test::PathExists(marker) &&
                       !oravex_test::PathExists(marker + u".noheap");
       waited += 2) {
    oravex_test::SleepMs(2);
  }
  if (oravex_test::PathExists(marker + u".noheap")) {
    oravex_test::WaitChild(child);
    GTEST_SKIP() << "no 512 MiB heap for the dying holder";
  }
  ASSERT_TRUE(oravex_test::PathExists(marker)) << "the holder never flushed";

  std::int64_t bytes_read = 0;
  {
    oravex_test::FaultPlatform recorder;
    recorder.StartRecording();
    // The holder's record was written before its flush: the key is bound.
    EXPECT_EQ(Call(u"K", 1, 7, kLookup), 500);
    for (const oravex_test::PlatformCall& call : recorder.StopRecording()) {
      if (call.op == oravex_test::FaultOp::kReadFile) bytes_read += call.count;
    }
  }
  EXPECT_GE(bytes_read, 16 + 3 * 80) << "the whole log read again";
  oravex_test::WaitChild(child);

  EXPECT_EQ(Call(u"A", 1, 7, kLookup), 100);
  EXPECT_EQ(Call(u"B", 1, 7, kLookup), 101);
  EXPECT_EQ(Call(u"L", 1, 500, kReserve), 501);
  ExpectSoundLog(ReadLog(Log()));
}

TEST_F(ProcessTest, LogDeletedWhileRememberedFailsInEveryProcess) {
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), 100);
  ASSERT_TRUE(oravex_test::RemoveFile(Log()));
  ASSERT_EQ(Call(u"A", 1, 100, kReserve), OX_E_INCONSISTENT);
  EXPECT_EQ(ChildCall("A", 1, 100, kReserve, OX_E_INCONSISTENT), 0);
  EXPECT_EQ(ChildCall("A", 1, 100, kLookup, OX_E_INCONSISTENT), 0);
}

// --- A full log ---------------------------------------------------------

TEST_F(RegistryTest, FullLogStillAnswersAndRefusesNewKeys) {
  // Key text K with numbers 1..1,000,000, bound to 2 * number.
  constexpr std::int64_t kCount = 1000000;
  Digest key_hash;
  ASSERT_TRUE(HashText(u"K", &key_hash));
  std::string bytes = HeaderBytes();
  bytes.resize(16 + 80 * kCount);
  for (std::int64_t n = 1; n <= kCount; ++n) {
    ReservationRecord record;
    ASSERT_TRUE(MakeReservationRecord(key_hash, n,
                                      static_cast<std::int32_t>(2 * n),
                                      &record));
    std::memcpy(&bytes[16 + 80 * (n - 1)], &record, sizeof(record));
  }
  WriteLog(bytes);

  for (std::int64_t n : {std::int64_t{1}, std::int64_t{500000}, kCount}) {
    EXPECT_EQ(Call(u"K", n, 5, kLookup), 2 * n);
    EXPECT_EQ(Call(u"K", n, 5, kReserve), 2 * n);
  }
  EXPECT_EQ(Call(u"K", kCount + 1, 5, kLookup), 0);
  EXPECT_EQ(Call(u"K", kCount + 1, 5, kReserve), OX_E_CAPACITY);
  EXPECT_EQ(Call(u"L", 1, 3, kReserve), OX_E_CAPACITY);
  EXPECT_EQ(ReadLog(Log()), bytes);
}

// --- Long paths -----------------------------------------------------------

TEST_F(RegistryTest, FullPathBeyond260UnitsWorks) {
  // A relative base_dir of 163 units under a working directory of about
  // 200: its full path and every name built from it pass 260 units.
  const std::u16string cwd = base_ + kPathSeparator +
                             std::u16string(90, u'd') + kPathSeparator +
                             std::u16string(90, u'e');
  const std::u16string relative = std::u16string(80, u'f') + kPathSeparator +
                                  std::u16string(82, u'g');
  const std::u16string full = cwd + kPathSeparator + relative;
  ASSERT_GT(full.size(), 260u);
  for (const std::u16string& dir :
       {cwd.substr(0, base_.size() + 91), cwd,
        cwd + kPathSeparator + std::u16string(80, u'f'), full}) {
    ASSERT_EQ(platform::MakeDirectory(ExtendedLengthPath(dir).c_str(),
                                      oravex::DirectoryOwner::kHost),
              PlatformStatus::kOk);
  }
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(cwd));

  EXPECT_EQ(Reserve(account_, u"A", 1, 100, relative, kReserve), 100);
  EXPECT_EQ(Reserve(account_, u"B", 1, 100, relative, kReserve), 101);
  EXPECT_EQ(Reserve(account_, u"A", 1, 5, relative, kLookup), 100);
  std::filesystem::current_path(previous);

  UniqueFile log;
  bool created = true;
  ASSERT_EQ(
      platform::OpenFile(ExtendedLengthPath(LogPathOf(full, account_)).c_str(),
                         FilePurpose::kProbe, FileDisposition::kOpenExisting,
                         log.out(), &created),
      PlatformStatus::kOk);
  std::int64_t size = 0;
  ASSERT_EQ(platform::GetFileSize(log.get(), &size), PlatformStatus::kOk);
  EXPECT_EQ(size, 16 + 2 * 80);
}

}  // namespace
}  // namespace oravex
