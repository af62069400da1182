// The stateless pieces of the reservation log: digests, names, and the
// size, header and record rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <cstring>
#include <set>
#include <string>

#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace oravex {
namespace {

using oravex_test::U16;

// Writes two lowercase digits per byte, high nibble first, so 0x0A gives "0a". The tests use it
// where the expected bytes are written as text, and a mismatch then prints readable hex.
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return hex;
}

// Cuts each UTF-16 unit down to one char, which keeps the text intact only for ASCII such as hex
// digits.
std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// --- Text digests -------------------------------------------------------

struct TextDigestCase {
  std::u16string text;
  const char* sha256_hex;  // of the UTF-16LE bytes, from a trusted tool
};
// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// expected digest.
void PrintTo(const TextDigestCase& c, std::ostream* os) { *os << c.sha256_hex; }

class TextDigestTest : public ::testing::TestWithParam<TextDigestCase> {};

TEST_P(TextDigestTest, HashesUtf16LittleEndianUnitsWithoutTerminator) {
  Digest digest;
  ASSERT_TRUE(HashText(GetParam().text, &digest));
  EXPECT_EQ(Hex(digest.data(), digest.size()), GetParam().sha256_hex);
}

// Gives 2046 bytes of input, far more than one 64-byte SHA-256 block. The high byte of each unit
// is 0x4E, so hashing only low bytes or swapping the byte order would change the digest.
std::u16string ThousandTwentyThreeCjkUnits() {
  std::u16string text;
  // The remainder runs from 0 to 49, so the units cycle through 0x4E00 to 0x4E31.
  for (int i = 0; i < 1023; ++i) text.push_back(char16_t(0x4E00 + i % 50));
  return text;
}

// "7" and "007" have different digests: the text is hashed as written, not as a number. The digest
// of "42" returns below in the expected file and mutex names, and that of "A" as the key hash of
// the expected record, so a change to the text hashing breaks those tests as well.
INSTANTIATE_TEST_SUITE_P(
    KnownTexts, TextDigestTest,
    ::testing::Values(
        TextDigestCase{u"42", "e24460917716856724254344202653c566f02f7c20744"
                              "30cd4b9b6884b39c5cd"},
        TextDigestCase{u"A", "e61c21ca716b3b1aefb7d1198f83679c4ca4d596e5792"
                             "275dd6203b49216237d"},
        TextDigestCase{u"7", "bb153e97380f82aa57033add2c11b28a3ae640c8daaa8"
                             "9d2bd5bd317456ecb03"},
        TextDigestCase{u"007", "a3da94be579958067d81047bafa57f606861e5ed674"
                               "e2b03854e4dd9db67bb60"},
        TextDigestCase{ThousandTwentyThreeCjkUnits(),
                       "2f2603899841d4be8f86c38f96ad383f270119005604131db97d"
                       "6a8b871a205c"}));

TEST(TextDigest, LetterCaseMakesADifferentKey) {
  Digest upper, lower;
  ASSERT_TRUE(HashText(u"Key", &upper));
  ASSERT_TRUE(HashText(u"key", &lower));
  EXPECT_NE(upper, lower);
}

TEST(LowerHex, HighNibbleFirstWithoutSeparators) {
  // Bytes 0, 1 and 31 are set and the 29 between them stay zero, which makes the 58 zeros expected
  // from position 4 to 61. The value 0x0A also shows that a leading zero digit is kept.
  Digest digest{};
  digest[0] = 0x0A;
  digest[1] = 0xF3;
  digest[31] = 0x9C;
  const std::string hex = Narrow(ToLowerHex(digest));
  // Has to be fatal, because substr(62) below throws on a string shorter than 62 characters.
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 4), "0af3");
  EXPECT_EQ(hex.substr(4, 58), std::string(58, '0'));
  EXPECT_EQ(hex.substr(62), "9c");
}

// --- Names --------------------------------------------------------------

class ReservationPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = oravex_test::MakeTempDir();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // hash.
    ASSERT_TRUE(HashText(u"42", &account_hash_));
  }
  void TearDown() override { oravex_test::RemoveTree(base_); }

  // An absolute path of exactly `units` units below the temp directory;
  // resolution is lexical, so it need not exist.
  std::u16string PathOfLength(std::size_t units) const {
    std::u16string path = base_ + kPathSeparator;
    while (path.size() < units) {
      // Puts a separator at index 99, 199 and so on, which keeps the added components to at most
      // 99 units, within the usual 255-unit limit for a name.
      path.push_back(path.size() % 100 == 99 ? kPathSeparator : u'p');
    }
    // Changes the length only when the temp directory and its separator are already longer than
    // the length asked for.
    path.resize(units);
    // The path has to end in a name for its length to be exact after resolution. With 700 units
    // the last index is 699, where the loop puts a separator, and it becomes 'q' here.
    if (path.back() == kPathSeparator) path.back() = u'q';
    return path;
  }

  std::u16string base_;
  Digest account_hash_;
};

TEST_F(ReservationPathsTest, BuildsNamesByPlainConcatenation) {
  ReservationPaths paths;
  ASSERT_TRUE(ResolveReservationPaths(base_, account_hash_, &paths));
  const std::u16string hex =
      U16("e24460917716856724254344202653c566f02f7c2074430cd4b9b6884b39c5cd");
  EXPECT_EQ(paths.reservation_dir,
            base_ + kPathSeparator + u"MagicReservations");
  EXPECT_EQ(paths.log_path, paths.reservation_dir + kPathSeparator + hex +
                                u".wal");
  // The expected name holds the account's digest but no directory, so calls for one account under
  // different base directories share one mutex. On Windows the Global prefix makes the name
  // visible across sessions.
  EXPECT_EQ(paths.mutex_name, u"Global\\VYN703_MAGIC_" + hex);
  // One separator and the 17 letters of the directory name make 18.
  EXPECT_EQ(paths.reservation_dir.size(), base_.size() + 18);
  // After the directory come a separator, 64 hex digits and the four characters of the extension,
  // 87 units beyond the base in all.
  EXPECT_EQ(paths.log_path.size(), base_.size() + 18 + 1 + 64 + 4);
  // The prefix has 7 + 13 = 20 units, and the digest adds 64.
  EXPECT_EQ(paths.mutex_name.size(), 84u);
}

TEST_F(ReservationPathsTest, ResolvesDotComponentsToTheSameNames) {
  ReservationPaths direct, dotted;
  ASSERT_TRUE(ResolveReservationPaths(base_, account_hash_, &direct));
  // Steps into x and back out, then names the current directory, so the detour ends at the base.
  const std::u16string detour = base_ + kPathSeparator + u"x" +
                                kPathSeparator + u".." + kPathSeparator + u".";
  ASSERT_TRUE(ResolveReservationPaths(detour, account_hash_, &dotted));
  EXPECT_EQ(dotted.log_path, direct.log_path);
}

TEST_F(ReservationPathsTest, FullPathOf511UnitsFitsAnd512DoesNot) {
  ReservationPaths paths;
  ASSERT_TRUE(
      ResolveReservationPaths(PathOfLength(511), account_hash_, &paths));
  // The limit applies to the base path alone: with 511 units the directory name already has 529
  // and is still accepted.
  EXPECT_EQ(paths.reservation_dir.size(), 511u + 18);
  EXPECT_FALSE(
      ResolveReservationPaths(PathOfLength(512), account_hash_, &paths));
  EXPECT_FALSE(
      ResolveReservationPaths(PathOfLength(700), account_hash_, &paths));
}

// --- Header and size ----------------------------------------------------

TEST(ReservationVerdictTest, EveryVerdictHasANameOfItsOwn) {
  std::set<std::string> names;
  // The loop relies on the verdicts being numbered from zero without gaps and on this one being
  // the last. A verdict added after it is not visited until this line names the new last one.
  const int last = static_cast<int>(ReservationVerdict::kRepeatedMagic);
  for (int v = 0; v <= last; ++v) {
    names.insert(VerdictName(static_cast<ReservationVerdict>(v)));
  }
  // The set drops duplicates, so two verdicts that share a name leave it one short.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(last + 1));
  // A single verdict answering "unknown" would still be a distinct name and pass the count above.
  EXPECT_EQ(names.count("unknown"), 0u);
}

TEST(ReservationHeaderFormat, BytesOnDisk) {
  const ReservationHeader header = MakeReservationHeader();
  // Eight signature bytes come first, then format version 1 at offset 8 and record size 80 at
  // offset 12, both 32-bit little-endian.
  const std::uint8_t expected[16] = {0x31, 0x47, 0x41, 0x4D, 0x44, 0x4C,
                                     0x45, 0x58, 1,    0,    0,    0,
                                     80,   0,    0,    0};
  // Fatal, so that memcmp never reads past the end of a header of another size.
  ASSERT_EQ(sizeof(header), sizeof(expected));
  EXPECT_EQ(std::memcmp(&header, expected, sizeof(expected)), 0);
  EXPECT_EQ(CheckReservationHeader(&header, sizeof(header)),
            ReservationVerdict::kValid);
}

// One change to a good header, with the verdict it must give. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits or underscores.
struct HeaderDamage {
  const char* name;
  std::size_t offset;  // byte changed, or 16 for none
  std::uint8_t value;
  std::uint32_t count;  // bytes the read delivered
  ReservationVerdict verdict;
};
void PrintTo(const HeaderDamage& c, std::ostream* os) { *os << c.name; }

class HeaderDamageTest : public ::testing::TestWithParam<HeaderDamage> {};

TEST_P(HeaderDamageTest, IsRejected) {
  ReservationHeader header = MakeReservationHeader();
  auto* bytes = reinterpret_cast<std::uint8_t*>(&header);
  if (GetParam().offset < 16) bytes[GetParam().offset] = GetParam().value;
  EXPECT_EQ(CheckReservationHeader(&header, GetParam().count),
            GetParam().verdict);
}

// The short reads keep all 16 bytes correct, so only the count can reject them. Changing a higher
// byte shows that the whole field is compared: a 1 in byte 13 makes the record size 80 + 256 =
// 336.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderDamageTest,
    ::testing::Values(HeaderDamage{"ShortRead", 16, 0, 15,
                                   ReservationVerdict::kShortRead},
                      HeaderDamage{"NothingRead", 16, 0, 0,
                                   ReservationVerdict::kShortRead},
                      HeaderDamage{"SignatureFirstByte", 0, 0x32, 16,
                                   ReservationVerdict::kBadSignature},
                      HeaderDamage{"SignatureLastByte", 7, 0x59, 16,
                                   ReservationVerdict::kBadSignature},
                      HeaderDamage{"FormatVersion2", 8, 2, 16,
                                   ReservationVerdict::kBadFormatVersion},
                      HeaderDamage{"FormatVersionHighByte", 11, 1, 16,
                                   ReservationVerdict::kBadFormatVersion},
                      HeaderDamage{"RecordSize79", 12, 79, 16,
                                   ReservationVerdict::kBadRecordSize},
                      HeaderDamage{"RecordSize336", 13, 1, 16,
                                   ReservationVerdict::kBadRecordSize}),
    [](const auto& info) { return std::string(info.param.name); });

struct SizeCase {
  std::int64_t size;
  LogSizeVerdict verdict;
  std::int64_t records;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size; }

class LogSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LogSizeTest, Verdict) {
  // Starts at a value no case expects, so a valid 16-byte log must really have its zero records
  // written here.
  std::int64_t records = -1;
  EXPECT_EQ(CheckReservationLogSize(GetParam().size, &records),
            GetParam().verdict);
  if (GetParam().verdict == LogSizeVerdict::kValid) {
    EXPECT_EQ(records, GetParam().records);
  }
}

// A valid size is 16 + 80 * n with n from 0 to 1000000, so 176 gives two records. An empty file
// has its own verdict, and 1000001 records are refused although the size divides evenly.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LogSizeTest,
    ::testing::Values(SizeCase{0, LogSizeVerdict::kEmpty, 0},
                      SizeCase{1, LogSizeVerdict::kInvalid, 0},
                      SizeCase{15, LogSizeVerdict::kInvalid, 0},
                      SizeCase{16, LogSizeVerdict::kValid, 0},
                      SizeCase{17, LogSizeVerdict::kInvalid, 0},
                      SizeCase{95, LogSizeVerdict::kInvalid, 0},
                      SizeCase{96, LogSizeVerdict::kValid, 1},
                      SizeCase{97, LogSizeVerdict::kInvalid, 0},
                      SizeCase{176, LogSizeVerdict::kValid, 2},
                      SizeCase{16 + 80 * 1000000LL, LogSizeVerdict::kValid,
                               1000000},
                      SizeCase{16 + 80 * 1000001LL, LogSizeVerdict::kInvalid,
                               0},
                      SizeCase{16 + 80 * 1000000LL + 40,
                               LogSizeVerdict::kInvalid, 0}));

// --- Records ------------------------------------------------------------

Digest KeyHashOfA() {
  Digest digest;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(HashText(u"A", &digest));
  return digest;
}

TEST(ReservationRecordFormat, BytesAndDigestMatchAnIndependentSha256) {
  ReservationRecord record;
  ASSERT_TRUE(MakeReservationRecord(KeyHashOfA(), 1, 100, &record));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  EXPECT_EQ(Hex(bytes, 32),
            "e61c21ca716b3b1aefb7d1198f83679c4ca4d596e5792275dd6203b49216237d");
  // Key number 1 takes eight bytes, magic 100 (0x64) four and the reserved field four, all
  // little-endian. The record's own digest starts at offset 48.
  EXPECT_EQ(Hex(bytes + 32, 16), "01000000000000006400000000000000");
  EXPECT_EQ(Hex(bytes + 48, 32),
            "c2b0d18689e8ea2dfff874281ed8defa915795080fa56bca976afa767f158a48");
}

// The test starts from a valid record, sets the three fields, optionally digests it again, flips a
// bit and then checks it with the given count.
struct RecordCase {
  const char* name;
  std::int64_t key_number;
  std::int32_t magic;
  std::uint32_t reserved;
  bool redigest;        // digest recomputed after the change
  std::size_t flip_at;  // byte flipped after digesting, or 80 for none
  std::uint32_t count;
  ReservationVerdict verdict;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordRuleTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordRuleTest, Verdict) {
  const RecordCase& c = GetParam();
  ReservationRecord record;
  ASSERT_TRUE(MakeReservationRecord(KeyHashOfA(), 1, 100, &record));
  record.key_number = c.key_number;
  record.magic_number = c.magic;
  record.reserved = c.reserved;
  // Without a fresh digest a changed field is reported as a digest mismatch, and the rule for that
  // field is never seen.
  if (c.redigest) {
    ASSERT_EQ(platform::Sha256(&record, kDigestedRecordBytes, record.digest),
              PlatformStatus::kOk);
  }
  // Flips the lowest bit: at offset 40 magic 100 becomes 101, while offsets 5 and 79 hit the key
  // hash and the last digest byte.
  if (c.flip_at < 80) reinterpret_cast<std::uint8_t*>(&record)[c.flip_at] ^= 1;

  RecordFields fields{};
  EXPECT_EQ(CheckReservationRecord(&record, c.count, &fields), c.verdict);
  if (c.verdict == ReservationVerdict::kValid) {
    EXPECT_EQ(fields.key_hash, KeyHashOfA());
    EXPECT_EQ(fields.key_number, c.key_number);
    EXPECT_EQ(fields.magic_number, c.magic);
  }
}

constexpr std::int64_t kBigKey = 0x7FFFFFFFFFFFFFFFLL;

// The two reserved cases fix the order of the checks: with a stale digest the mismatch is reported
// first, and only a matching digest lets kReservedNotZero through. Magic numbers run from 1 to
// 2147483646, so the largest 32-bit value is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecordRuleTest,
    ::testing::Values(
        RecordCase{"Valid", 1, 100, 0, true, 80, 80, ReservationVerdict::kValid},
        RecordCase{"LargestValues", kBigKey, 2147483646, 0, true, 80, 80,
                   ReservationVerdict::kValid},
        RecordCase{"SmallestMagic", 3, 1, 0, true, 80, 80,
                   ReservationVerdict::kValid},
        RecordCase{"TornRead", 1, 100, 0, true, 80, 79,
                   ReservationVerdict::kShortRead},
        RecordCase{"NothingRead", 1, 100, 0, true, 80, 0,
                   ReservationVerdict::kShortRead},
        RecordCase{"KeyHashChanged", 1, 100, 0, true, 5, 80,
                   ReservationVerdict::kDigestMismatch},
        RecordCase{"MagicChangedAfterDigest", 1, 100, 0, true, 40, 80,
                   ReservationVerdict::kDigestMismatch},
        RecordCase{"DigestChanged", 1, 100, 0, true, 79, 80,
                   ReservationVerdict::kDigestMismatch},
        RecordCase{"ReservedSetWithoutDigest", 1, 100, 1, false, 80, 80,
                   ReservationVerdict::kDigestMismatch},
        RecordCase{"ReservedSetUnderDigest", 1, 100, 1, true, 80, 80,
                   ReservationVerdict::kReservedNotZero},
        RecordCase{"KeyNumberZero", 0, 100, 0, true, 80, 80,
                   ReservationVerdict::kBadKeyNumber},
        RecordCase{"KeyNumberNegative", -1, 100, 0, true, 80, 80,
                   ReservationVerdict::kBadKeyNumber},
        RecordCase{"MagicZero", 1, 0, 0, true, 80, 80,
                   ReservationVerdict::kBadMagic},
        RecordCase{"MagicNegative", 1, -5, 0, true, 80, 80,
                   ReservationVerdict::kBadMagic},
        RecordCase{"MagicInt32Max", 1, 2147483647, 0, true, 80, 80,
                   ReservationVerdict::kBadMagic}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A failing digest primitive -------------------------------------------

PlatformStatus FailingSha256(const void*, std::size_t, std::uint8_t*) {
  return PlatformStatus::kFailed;
}

class FailingDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts from the native table, so only the digest call fails.
    ops_ = NativePlatform();
    ops_.sha256 = FailingSha256;
    // Must come before SetPlatform, since building a record needs a working digest.
    ASSERT_TRUE(MakeReservationRecord(KeyHashOfA(), 1, 100, &valid_));
    SetPlatform(&ops_);
  }
  // Ends the override before ops_ is destroyed, so later tests do not run with the failing digest.
  void TearDown() override { SetPlatform(nullptr); }

  PlatformOps ops_;
  ReservationRecord valid_;
};

TEST_F(FailingDigestTest, EveryDigestUserReportsIt) {
  Digest digest;
  EXPECT_FALSE(HashText(u"42", &digest));
  ReservationRecord record;
  // Fills the output with a pattern that a written record would replace: the magic number reads as
  // -286331154 until a build stores 100.
  std::memset(&record, 0xEE, sizeof(record));
  EXPECT_FALSE(MakeReservationRecord(digest, 1, 100, &record));
  EXPECT_EQ(record.magic_number, static_cast<std::int32_t>(0xEEEEEEEE))
      << "a failed build leaves the output alone";
  RecordFields fields;
  // The record itself is good, so a digest that cannot be computed must be told apart from one
  // that does not match.
  EXPECT_EQ(CheckReservationRecord(&valid_, 80, &fields),
            ReservationVerdict::kDigestUnavailable);
}

}  // namespace
}  // namespace oravex
