// oxlog's checks and mend: each kind of log valid, torn and corrupted, and
// a mend whose output verifies and that the library accepts again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "channel/log_format.h"
#include "log_check.h"
#include "mend.h"
#include "output.h"
#include "oravex.h"
#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/ox_text.h"
#include "support/test_os.h"

namespace {

using oravex_test::Item;
using oravex_test::LogWriter;
using oravex_test::Ox;
using oravex_test::OxString;
using oxlog::CheckLog;
using oxlog::CheckReport;
using oxlog::LogKind;
using oxlog::MendLog;
using oxlog::MendReport;
using oxlog::MendStatus;

// Two registrations, two publications and an acknowledgement.
std::string ValidEventLog() {
  // The damage cases count on this order: records 1 and 2 are the registrations, 3 and 4 the
  // publications of sides 1 and 2, and 5 is side 1's acknowledgement of publication 2. The log
  // goes through a file because LogWriter writes to a path; the folder is removed before the bytes
  // are returned.
  LogWriter log;
  log.Register(1, u"desk-1").Register(2, u"desk-2");
  log.PublishItem(1).PublishItem(2).Ack(1, 2);
  std::u16string dir = oravex_test::MakeTempDir();
  std::u16string path = dir + oravex::kPathSeparator + u"events.wal";
  std::string bytes;
  EXPECT_TRUE(log.WriteTo(path));
  EXPECT_TRUE(oravex_test::ReadWholeFile(path, &bytes));
  oravex_test::RemoveTree(dir);
  return bytes;
}

// Returns the raw 80 bytes of one record. The key hash is key_byte repeated over the whole digest,
// so 'a' and 'b' stand for two different keys without any text being hashed, and key_number tells
// records of the same key apart.
std::string ReservationRecordBytes(char key_byte, std::int64_t key_number,
                                   std::int32_t magic) {
  oravex::Digest key{};
  key.fill(static_cast<std::uint8_t>(key_byte));
  oravex::ReservationRecord record;
  EXPECT_TRUE(oravex::MakeReservationRecord(key, key_number, magic, &record));
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// The key hash under which mend files the number of a record it cannot keep. Tests use it to tell
// such placeholder records from the original ones.
oravex::Digest HeldKey() {
  oravex::Digest held{};
  EXPECT_TRUE(oxlog::HeldKeyHash(&held));
  return held;
}

std::string ReservationHeaderBytes() {
  const oravex::ReservationHeader header = oravex::MakeReservationHeader();
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// 16 + 3 * 80 = 256 bytes. Key 'a' appears twice with different key numbers, which is allowed, and
// the last record holds 2147483646, the highest number that NumbersIn accepts.
std::string ValidReservationLog() {
  return ReservationHeaderBytes() + ReservationRecordBytes('a', 1, 100) +
         ReservationRecordBytes('a', 2, 101) +
         ReservationRecordBytes('b', 1, 2147483646);
}

// Records count from 1: record 1 starts at 24, right after the header, and record 3 at 24 + 2 *
// 2152 = 4328.
std::int64_t EventOffset(std::int64_t record) {
  return oravex::RecordOffset(record);
}
// Counts from 1 as well: record 1 starts at 16 and record 2 at 96.
std::int64_t ReservationOffset(std::int64_t record) {
  return 16 + 80 * (record - 1);
}

// XOR with a value that is not zero changes the byte whatever it held, so the damage cannot turn
// out to be none. The caller's string is untouched, as the bytes are passed by value.
std::string FlipByte(std::string bytes, std::int64_t offset) {
  bytes[static_cast<std::size_t>(offset)] ^= 0x5A;
  return bytes;
}

// The argument by must not exceed the size, since the subtraction is unsigned and would wrap.
std::string Shrink(std::string bytes, std::size_t by) {
  bytes.resize(bytes.size() - by);
  return bytes;
}

// Replaces a header field in the host's byte order. T is named at the call so that the width
// matches the field: a plain 7 would be an int, and a plain 0 would not fill the 8-byte stamp. The
// value must fit between offset and the end of the string.
template <typename T>
std::string Overwrite(std::string bytes, std::size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof value);
  return bytes;
}

// One damaged or valid log and the verdict expected for it. Records count from 1 and valid_records
// counts those before the first bad one, so a bad record 3 goes with 2 valid records. The last
// three fields are compared only when valid is false.
struct Case {
  const char* name;
  // A function and not the bytes themselves: the cases are listed when the tests are registered,
  // and the temporary folders and EXPECT checks of the builders belong inside a running test.
  std::function<std::string()> bytes;
  LogKind kind;
  bool valid;
  std::int64_t valid_records;
  std::int64_t bad_record;  // 0: the header or the size before any record
  std::int64_t bad_offset;
  const char* rule;  // a part of the rule's text
};

// GoogleTest finds this by its name and prints the case's name in messages in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both MendKeepsWhatHostsRelyOn and JudgesTheLog run over every case, so a new one must satisfy
// both. For a damaged header field bad_offset is the field's place in the file, such as 16 for the
// event log's version; for a bad record it is the record's start.
std::vector<Case> Cases() {
  return {
      {"EventValid", ValidEventLog, LogKind::kEvent, true, 5, 0, 0, ""},
      {"EventHeaderOnly", [] { return ValidEventLog().substr(0, 24); },
       LogKind::kEvent, true, 0, 0, 0, ""},
      {"EventTornHeader", [] { return ValidEventLog().substr(0, 10); },
       LogKind::kEvent, false, 0, 0, 0, "torn header"},
      {"EventTornLastRecord", [] { return Shrink(ValidEventLog(), 1); },
       LogKind::kEvent, false, 4, 5, EventOffset(5), "torn record"},
      {"EventTornAfterWholeRecords",
       [] { return ValidEventLog() + std::string(100, '\0'); },
       LogKind::kEvent, false, 5, 6, EventOffset(6), "torn record: 100"},
      {"EventCorruptedMiddleRecord",
       [] { return FlipByte(ValidEventLog(), EventOffset(3) + 40); },
       LogKind::kEvent, false, 2, 3, EventOffset(3), "checksum"},
      {"EventCorruptedChecksumField",
       [] { return FlipByte(ValidEventLog(), EventOffset(5) + 2144); },
       LogKind::kEvent, false, 4, 5, EventOffset(5), "checksum"},
      {"EventHeaderVersion",
       [] { return Overwrite<std::uint32_t>(ValidEventLog(), 16, 7); },
       LogKind::kEvent, false, 0, 0, 16, "bad-format-version"},
      {"EventHeaderStampZero",
       [] { return Overwrite<std::int64_t>(ValidEventLog(), 8, 0); },
       LogKind::kEvent, false, 0, 0, 8, "bad-log-stamp"},
      {"EventPublicationBeforeRegistration",
       [] {
         // LogWriter writes the second record whole, so its checksum holds and the fault lies in
         // the order of events alone: side 2 publishes without having registered.
         LogWriter log;
         log.Register(1, u"desk-1").PublishItem(2);
         std::u16string dir = oravex_test::MakeTempDir();
         std::u16string path = dir + oravex::kPathSeparator + u"e.wal";
         std::string bytes;
         EXPECT_TRUE(log.WriteTo(path));
         EXPECT_TRUE(oravex_test::ReadWholeFile(path, &bytes));
         oravex_test::RemoveTree(dir);
         return bytes;
       },
       LogKind::kEvent, false, 1, 2, EventOffset(2),
       "publisher-not-registered"},
      {"ReservationValid", ValidReservationLog, LogKind::kReservation, true, 3,
       0, 0, ""},
      {"ReservationTornHeader",
       [] { return ValidReservationLog().substr(0, 9); },
       LogKind::kReservation, false, 0, 0, 0, "torn header"},
      {"ReservationTornLastRecord",
       [] { return Shrink(ValidReservationLog(), 1); }, LogKind::kReservation,
       false, 2, 3, ReservationOffset(3), "torn record"},
      {"ReservationCorruptedKey",
       [] { return FlipByte(ValidReservationLog(), ReservationOffset(2) + 3); },
       LogKind::kReservation, false, 1, 2, ReservationOffset(2), "digest"},
      {"ReservationRepeatedMagic",
       [] {
         // Each record is correct on its own. The second fails only against the first, because
         // another key already holds number 7.
         return ReservationHeaderBytes() + ReservationRecordBytes('a', 1, 7) +
                ReservationRecordBytes('b', 1, 7);
       },
       LogKind::kReservation, false, 1, 2, ReservationOffset(2),
       "repeated-magic-number"},
      {"ReservationRepeatedKey",
       [] {
         // The same key hash and key number come twice, with numbers 7 and 8. The differing
         // numbers make sure that the repeated key is what is found.
         return ReservationHeaderBytes() + ReservationRecordBytes('a', 1, 7) +
                ReservationRecordBytes('a', 1, 8);
       },
       LogKind::kReservation, false, 1, 2, ReservationOffset(2),
       "repeated-key"},
      {"ReservationHeaderRecordSize",
       [] { return Overwrite<std::uint32_t>(ValidReservationLog(), 12, 64); },
       LogKind::kReservation, false, 0, 0, 12, "bad-record-size"},
      {"UnknownSignature", [] { return std::string(40, 'x'); },
       LogKind::kUnknown, false, 0, 0, 0, "signature"},
      {"EmptyFile", [] { return std::string(); }, LogKind::kUnknown, false, 0,
       0, 0, "empty"},
  };
}

// Gives each case a fresh folder, so the output file of a mend does not exist beforehand and no
// case sees another's files.
class OxlogCheckTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { dir_ = oravex_test::MakeTempDir(); }
  void TearDown() override { oravex_test::RemoveTree(dir_); }

  // The file lies directly in the temporary folder and not in MagicReservations, so its place
  // tells mend nothing about its kind.
  std::u16string Write(const std::string& bytes) {
    std::u16string path = dir_ + oravex::kPathSeparator + u"input.wal";
    EXPECT_TRUE(oravex_test::WriteWholeFile(path, bytes));
    return path;
  }

  std::u16string dir_;
};

TEST_P(OxlogCheckTest, JudgesTheLog) {
  const Case& c = GetParam();
  const CheckReport report = CheckLog(Write(c.bytes()), {});
  // Stops here if the file could not be read, as the other fields would then be no verdict on its
  // content.
  ASSERT_TRUE(report.readable);
  EXPECT_EQ(report.kind, c.kind);
  EXPECT_EQ(report.valid, c.valid) << report.rule;
  EXPECT_EQ(report.valid_records, c.valid_records);
  if (!c.valid) {
    EXPECT_EQ(report.bad_record, c.bad_record);
    EXPECT_EQ(report.bad_offset, c.bad_offset);
    // Only a part of the rule is compared, so its text may carry details such as byte counts. The
    // full text is printed on failure.
    EXPECT_NE(report.rule.find(c.rule), std::string::npos) << report.rule;
  }
}

// The magic numbers in range that the records of a reservation log hold,
// damaged records and a torn tail long enough to hold one included.
std::set<std::int32_t> NumbersIn(const std::string& log) {
  std::set<std::int32_t> numbers;
  // The number fills bytes 40 to 43 of a record, so 44 bytes of a torn tail are enough. With the
  // last byte of the valid log cut off, record 3 starts at 176 and 176 + 44 = 220 still fits in
  // 255, so its number counts.
  for (std::size_t offset = 16; offset + 44 <= log.size(); offset += 80) {
    std::int32_t magic = 0;
    std::memcpy(&magic, &log[offset + 40], sizeof magic);
    // Values outside the range are no reservation, and a damaged record may hold one, so they are
    // left out on both sides of a comparison.
    if (magic >= 1 && magic <= 2147483646) numbers.insert(magic);
  }
  return numbers;
}

// The records of a reservation log that pass every rule on their own and
// against the passing ones before them, in order.
std::vector<std::string> PassingRecords(const std::string& log) {
  // A second judgement, made in the test from the library's own check of a single record, against
  // which the tool's choice is measured. Unlike NumbersIn it takes whole records of 80 bytes only,
  // so a torn tail never passes.
  std::vector<std::string> passing;
  std::set<std::pair<std::string, std::int64_t>> keys;
  std::set<std::int32_t> numbers;
  for (std::size_t offset = 16; offset + 80 <= log.size(); offset += 80) {
    oravex::RecordFields fields;
    if (oravex::CheckReservationRecord(&log[offset], 80, &fields) !=
        oravex::ReservationVerdict::kValid) {
      continue;
    }
    const std::string hash(fields.key_hash.begin(), fields.key_hash.end());
    // insert reports false for a value already in the set, which is how a repeated key, and below
    // it a repeated number, is passed over in favour of the earlier record.
    if (!keys.insert({hash, fields.key_number}).second) continue;
    if (!numbers.insert(fields.magic_number).second) continue;
    passing.push_back(log.substr(offset, 80));
  }
  return passing;
}

// The input is left as it was and the output verifies. An event log keeps
// exactly its valid prefix. A reservation log keeps every record that
// passes on its own, in order, and every number any record held.
TEST_P(OxlogCheckTest, MendKeepsWhatHostsRelyOn) {
  const Case& c = GetParam();
  // The bytes are built once and kept, so the input and the output are both compared with exactly
  // what was written.
  const std::string original = c.bytes();
  const std::u16string input = Write(original);
  const std::u16string output = dir_ + oravex::kPathSeparator + u"mended.wal";
  const MendReport report = MendLog(input, output, {});

  std::string after;
  ASSERT_TRUE(oravex_test::ReadWholeFile(input, &after));
  EXPECT_EQ(after, original);
  // Without a valid header there is no kind or version to mend by, so no output may appear. This
  // branch takes the torn, altered, unknown and empty headers.
  if (!report.check.header_valid) {
    EXPECT_EQ(report.status, MendStatus::kNothingToKeep);
    EXPECT_FALSE(oravex_test::PathExists(output));
    return;
  }
  ASSERT_EQ(report.status, MendStatus::kWritten) << report.reason;
  std::string mended;
  ASSERT_TRUE(oravex_test::ReadWholeFile(output, &mended));
  EXPECT_EQ(static_cast<std::int64_t>(mended.size()), report.bytes_written);
  const CheckReport again = CheckLog(output, {});
  EXPECT_TRUE(again.valid) << again.rule;
  EXPECT_EQ(again.kind, c.kind);
  if (c.kind == LogKind::kEvent) {
    // This alone would accept a prefix that is too short; the count of valid records below rules
    // that out.
    EXPECT_EQ(mended, original.substr(0, mended.size()));
    EXPECT_EQ(again.valid_records, c.valid_records);
    return;
  }
  // A number once given must stay taken even when its record is refused. In ReservationRepeatedKey
  // the second record is dropped, yet its number 8 has to appear in the output.
  EXPECT_EQ(NumbersIn(mended), NumbersIn(original));
  const std::vector<std::string> passing = PassingRecords(original);
  std::vector<std::string> kept = PassingRecords(mended);
  const oravex::Digest held = HeldKey();
  // Records that only hold a number pass every check too, but they have no counterpart in the
  // original. Taking them out leaves the kept records, which must match in content and in order.
  kept.erase(std::remove_if(kept.begin(), kept.end(),
                            [&](const std::string& record) {
                              return record.compare(0, 32,
                                                    std::string(held.begin(),
                                                                held.end())) ==
                                     0;
                            }),
             kept.end());
  EXPECT_EQ(kept, passing);
  EXPECT_EQ(report.kept_records, static_cast<std::int64_t>(passing.size()));
}

INSTANTIATE_TEST_SUITE_P(Logs, OxlogCheckTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs each to be unique, so the names in Cases() must
                           // follow that.
                           return std::string(info.param.name);
                         });

TEST(OxlogMendTest, NeverOverwritesAnExistingFile) {
  std::u16string dir = oravex_test::MakeTempDir();
  const std::u16string input = dir + oravex::kPathSeparator + u"input.wal";
  const std::u16string output = dir + oravex::kPathSeparator + u"existing.wal";
  // The input is torn, so mend has something to write and the refusals below come from the target
  // alone.
  ASSERT_TRUE(oravex_test::WriteWholeFile(input, Shrink(ValidEventLog(), 7)));
  ASSERT_TRUE(oravex_test::WriteWholeFile(output, "keep me"));
  EXPECT_EQ(MendLog(input, output, {}).status, MendStatus::kOutputExists);
  // Naming the input as the output is refused as an existing file, which keeps the damaged
  // original from being replaced.
  EXPECT_EQ(MendLog(input, input, {}).status, MendStatus::kOutputExists);
  EXPECT_EQ(MendLog(input, dir, {}).status, MendStatus::kOutputIsFolder);
  std::string kept;
  ASSERT_TRUE(oravex_test::ReadWholeFile(output, &kept));
  EXPECT_EQ(kept, "keep me");
  // The input still lacks the 7 bytes, so none of the refused calls has repaired it in place.
  EXPECT_EQ(oravex_test::FileSizeOf(input),
            static_cast<std::int64_t>(ValidEventLog().size()) - 7);
  oravex_test::RemoveTree(dir);
}

// A reservation log whose 16-byte header is lost but whose records are
// intact: its place under MagicReservations, or --reservation, tells mend
// what the file is, and it writes the header anew and keeps every valid
// record. Elsewhere and without the option nothing is guessed.
TEST(OxlogMendTest, WritesALostReservationHeaderAnew) {
  struct HeaderCase {
    const char* name;
    bool in_registry_folder;
    bool option;
    std::string header;  // what the file holds in place of its header
    bool restored;
  };
  const std::string valid = ValidReservationLog();
  const std::string zeros(16, '\0');
  // Bytes 8 to 11 of the header hold the version. The signature before it stays intact, so this
  // header is recognisable but not valid.
  const std::string wrong_version =
      Overwrite<std::uint32_t>(ReservationHeaderBytes(), 8, 2);
  const std::vector<HeaderCase> cases = {
      {"zeroed, in MagicReservations", true, false, zeros, true},
      {"zeroed, elsewhere", false, false, zeros, false},
      {"zeroed, elsewhere, --reservation", false, true, zeros, true},
      {"wrong version, in MagicReservations", true, false, wrong_version,
       true},
  };
  // The name must have the form that IsReservationLogPath accepts, 64 lower-case hex digits and
  // the suffix; the folder alone is not enough.
  const std::u16string account_file =
      std::u16string(64, u'c') + oravex::kReservationLogSuffix;
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string dir = oravex_test::MakeTempDir();
    std::u16string folder = dir;
    if (c.in_registry_folder) {
      folder += oravex::kPathSeparator;
      folder += oravex::kReservationDirName;
      ASSERT_EQ(oravex::platform::MakeDirectory(folder.c_str(),
                                                oravex::DirectoryOwner::kHost),
                oravex::PlatformStatus::kOk);
    }
    const std::u16string input =
        folder + oravex::kPathSeparator +
        (c.in_registry_folder ? account_file : u"input.wal");
    // Only the 16 header bytes are replaced, so each record keeps its offset and its digest.
    const std::string damaged = c.header + valid.substr(16);
    ASSERT_TRUE(oravex_test::WriteWholeFile(input, damaged));
    const std::u16string output = dir + oravex::kPathSeparator + u"out.wal";
    oxlog::MendOptions options;
    options.reservation = c.option;
    const MendReport report = MendLog(input, output, {}, options);

    std::string after;
    ASSERT_TRUE(oravex_test::ReadWholeFile(input, &after));
    EXPECT_EQ(after, damaged);
    if (!c.restored) {
      EXPECT_EQ(report.status, MendStatus::kNothingToKeep);
      EXPECT_FALSE(oravex_test::PathExists(output));
    } else {
      ASSERT_EQ(report.status, MendStatus::kWritten) << report.reason;
      EXPECT_TRUE(report.check.header_restored);
      // The report still says what was wrong with the old header, though the log now has a new
      // one.
      EXPECT_FALSE(report.check.header_rule.empty());
      EXPECT_EQ(report.kept_records, 3);
      EXPECT_TRUE(report.dropped.empty());
      std::string mended;
      ASSERT_TRUE(oravex_test::ReadWholeFile(output, &mended));
      // Equal to the last byte: a reservation header carries nothing that differs from one log to
      // the next, and no record was changed or moved.
      EXPECT_EQ(mended, valid);
    }
    oravex_test::RemoveTree(dir);
  }
}

// The same damage and a damaged record besides: the header is written
// anew, the damaged record's number is held, the others are kept.
TEST(OxlogMendTest, NewHeaderKeepsEveryValidRecordOfADamagedLog) {
  const std::u16string dir = oravex_test::MakeTempDir();
  const std::u16string folder =
      dir + oravex::kPathSeparator + oravex::kReservationDirName;
  ASSERT_EQ(oravex::platform::MakeDirectory(folder.c_str(),
                                            oravex::DirectoryOwner::kHost),
            oravex::PlatformStatus::kOk);
  const std::u16string input = folder + oravex::kPathSeparator +
                               std::u16string(64, u'0') +
                               oravex::kReservationLogSuffix;
  // Byte 96 + 3 = 99 lies in the key of record 2, so its digest fails while its number, at 136 to
  // 139, can still be read and held.
  const std::string damaged = FlipByte(
      std::string(16, '\0') + ValidReservationLog().substr(16),
      ReservationOffset(2) + 3);
  ASSERT_TRUE(oravex_test::WriteWholeFile(input, damaged));
  const std::u16string output = dir + oravex::kPathSeparator + u"out.wal";
  const MendReport report = MendLog(input, output, {});
  ASSERT_EQ(report.status, MendStatus::kWritten) << report.reason;
  EXPECT_TRUE(report.check.header_restored);
  EXPECT_EQ(report.kept_records, 2);
  EXPECT_EQ(report.held_records, 1);
  const CheckReport again = CheckLog(output, {});
  EXPECT_TRUE(again.valid) << again.rule;
  EXPECT_EQ(again.kind, LogKind::kReservation);
  // Makes sure that the damage left the numbers alone; otherwise the comparison of the mended log
  // below would prove little.
  EXPECT_EQ(NumbersIn(damaged), NumbersIn(ValidReservationLog()));
  std::string mended;
  ASSERT_TRUE(oravex_test::ReadWholeFile(output, &mended));
  EXPECT_EQ(NumbersIn(mended), NumbersIn(ValidReservationLog()));
  oravex_test::RemoveTree(dir);
}

TEST(OxlogMendTest, TellsAReservationLogByItsPlace) {
  const std::u16string name = std::u16string(64, u'a') + u".wal";
  const char16_t sep = oravex::kPathSeparator;
  EXPECT_TRUE(oxlog::IsReservationLogPath(std::u16string(u"MagicReservations") +
                                          sep + name));
  // A forward slash before the file name is accepted on every platform, also where kPathSeparator
  // is another character.
  EXPECT_TRUE(oxlog::IsReservationLogPath(std::u16string(u"b") + sep +
                                          u"MagicReservations/" + name));
  // The folder's whole name must match; ending in it is not enough.
  EXPECT_FALSE(oxlog::IsReservationLogPath(std::u16string(u"XMagicReservations") +
                                           sep + name));
  // The file name must be exactly 64 lower-case hex digits, so upper case here and 63 digits below
  // are both refused.
  EXPECT_FALSE(oxlog::IsReservationLogPath(std::u16string(u"MagicReservations") +
                                           sep + std::u16string(64, u'A') +
                                           u".wal"));
  EXPECT_FALSE(oxlog::IsReservationLogPath(std::u16string(u"MagicReservations") +
                                           sep + std::u16string(63, u'a') +
                                           u".wal"));
  // A fitting file name without its folder decides nothing.
  EXPECT_FALSE(oxlog::IsReservationLogPath(name));
}

TEST(OxlogCheckMissingTest, UnreadableFileIsNotAVerdict) {
  std::u16string dir = oravex_test::MakeTempDir();
  const CheckReport report = CheckLog(dir + oravex::kPathSeparator + u"missing.wal", {});
  // A file that cannot be opened is reported as unreadable with a reason, and it must not pass for
  // valid either.
  EXPECT_FALSE(report.readable);
  EXPECT_FALSE(report.valid);
  EXPECT_FALSE(report.reason.empty());  // the system's reason
  oravex_test::RemoveTree(dir);
}

// The tool and the library agree: a log the library refuses is invalid to
// oxlog, and once the mended log is moved into place the channel opens and
// keeps the state of the valid prefix.
class OxlogAgreesWithLibraryTest : public oravex_test::ChannelTest {};

TEST_F(OxlogAgreesWithLibraryTest, MendedLogReopensTheChannel) {
  // Opening and closing once sets up the channel's folder. The log is then replaced by one with
  // known records while no side is open.
  ASSERT_EQ(Open(1), 1);
  OX_Close();
  LogWriter log;
  log.Register(1, u"desk-1").PublishItem(1).PublishItem(1).Ack(1, 1);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  std::string bytes = LogBytes();
  // Record 4 starts at 24 + 3 * 2152 = 6480, so byte 6488 changes and the three records before it
  // stay valid.
  bytes = FlipByte(bytes, EventOffset(4) + 8);  // the acknowledgement
  ASSERT_TRUE(oravex_test::WriteWholeFile(LogPath(), bytes));

  EXPECT_EQ(Open(1), OX_E_INCONSISTENT);
  OX_Close();
  const CheckReport report = CheckLog(LogPath(), {});
  EXPECT_FALSE(report.valid);
  EXPECT_EQ(report.bad_record, 4);

  // The output goes beside the log under another name, since mend refuses a target that exists.
  const std::u16string mended = ChannelDir() + oravex::kPathSeparator + u"events.mended";
  const MendReport mend = MendLog(LogPath(), mended, {});
  ASSERT_EQ(mend.status, MendStatus::kWritten);
  // What the hosts will see: publication 2 kept, the acknowledgement of 1
  // dropped.
  EXPECT_EQ(mend.check.state->last_pub_seq, 2);
  EXPECT_EQ(mend.cut.dropped_records, 1);
  // The one dropped record is itself the damaged one, so nothing past the cut can still be read.
  EXPECT_EQ(mend.cut.readable, 0);
  std::string mended_bytes;
  ASSERT_TRUE(oravex_test::ReadWholeFile(mended, &mended_bytes));
  ASSERT_TRUE(oravex_test::RemoveFile(LogPath()));
  ASSERT_TRUE(oravex_test::WriteWholeFile(LogPath(), mended_bytes));

  // The result 2 shows that the library took up the mended log as an existing one and did not
  // start a new one.
  ASSERT_EQ(Open(1), 2);
  const oravex::ChannelState* region = oravex_test::Region();
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->last_pub_seq, 2);
  // The dropped acknowledgement is gone from the state: side 1 stands at 0, as if it had never
  // acknowledged publication 1.
  EXPECT_EQ(region->acked_seq[1], 0);
  EXPECT_EQ(region->last_record_no, report.state->last_record_no);
}

// While oxlog reads a log that hosts use, their calls keep answering: the
// tool's reader is one the library admits beside its own opens. The calls
// are made from the progress report, that is while the file is open and
// half read.
struct CallsWhileReading {
  // Carries a call into CheckLog's progress report. Report is static because the tool takes a
  // plain function and a context pointer, and it finds its object again through that pointer. The
  // object must therefore outlive the check.
  std::function<void()> call;
  int calls = 0;
  static void Report(void* context, std::int64_t, std::int64_t) {
    auto* self = static_cast<CallsWhileReading*>(context);
    ++self->calls;
    self->call();
  }
};

// Runs the check with the calls hooked in. The reports come from inside CheckLog, so a library
// call that waited for the tool to let go of the file would hang or fail here.
CheckReport CheckCallingMeanwhile(const std::u16string& path,
                                  CallsWhileReading* calls) {
  oxlog::Progress progress;
  progress.report = CallsWhileReading::Report;
  progress.context = calls;
  return CheckLog(path, progress);
}

TEST_F(OxlogAgreesWithLibraryTest, ChannelCallsAnswerWhileALargeLogIsRead) {
  ASSERT_EQ(Open(1), 1);
  OX_Close();
  LogWriter log;
  // The repeated acknowledgements only make the log long, so that the reader reports more than
  // once on its way; the check on calls.calls below depends on that.
  log.Register(1, u"desk-1").RepeatAcks(1, 1500);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  ASSERT_EQ(Open(1), 2);

  // The log starts without publications, so each publication's returned sequence equals its
  // origin_seq: 1 in the first report, 2 in the second.
  std::int64_t origin_seq = 0;
  CallsWhileReading calls;
  calls.call = [&] {
    ++origin_seq;
    EXPECT_EQ(oravex_test::Publish(1, origin_seq), origin_seq);
    std::int64_t log_stamp = 0, region_stamp = 0, last_pub_seq = 0;
    std::int32_t peer_ready = -1;
    EXPECT_EQ(OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready),
              1);
    EXPECT_EQ(last_pub_seq, origin_seq);
  };
  const CheckReport report = CheckCallingMeanwhile(LogPath(), &calls);
  // Only readability is asked for, not validity, because the hosts append to the log while it is
  // being read.
  EXPECT_TRUE(report.readable);
  // Without this the test could pass with no call made during the read.
  EXPECT_GE(calls.calls, 2);
  EXPECT_EQ(oravex_test::Publish(1, origin_seq + 1), origin_seq + 1);
}

TEST(OxlogLiveRegistryTest, ReservationCallsAnswerWhileALargeLogIsRead) {
  const std::u16string base = oravex_test::MakeTempDir();
  const std::u16string account_text = oravex_test::UniqueAccount();
  const OxString account = Ox(account_text);
  auto call = [&](const char* key, std::int32_t preferred, int allocate) {
    return OX_MagicReservation(account.c_str(), Ox(key).c_str(), 1, preferred,
                               Ox(base).c_str(), allocate);
  };
  // The first reservation creates the registry's log, which the test then reads and extends.
  ASSERT_EQ(call("first", 100, 1), 100);
  oravex::Digest account_hash{};
  oravex::ReservationPaths paths;
  ASSERT_TRUE(oravex::HashText(account_text, &account_hash));
  ASSERT_TRUE(oravex::ResolveReservationPaths(base, account_hash, &paths));
  std::string bytes;
  ASSERT_TRUE(oravex_test::ReadWholeFile(paths.log_path, &bytes));
  // Seven key bytes in turn, with the key number rising every seven records, make each key unique:
  // i = 0 gives 'k' with 1, and i = 7 gives 'k' with 2. The numbers run from 1000 to 30999 without
  // a repeat, so the log stays valid.
  for (std::int32_t i = 0; i < 30000; ++i) {
    bytes += ReservationRecordBytes(static_cast<char>('k' + i % 7), 1 + i / 7,
                                    1000 + i);
  }
  ASSERT_TRUE(oravex_test::WriteWholeFile(paths.log_path, bytes));

  // Each new key prefers a number the log holds (1000..30999), so its call
  // must pass over them: none may be given again.
  std::set<std::int32_t> given{100};
  CallsWhileReading calls;
  calls.call = [&] {
    // With allocate 0 this only looks the key up: it keeps its 100 whatever number is preferred.
    EXPECT_EQ(call("first", 5, 0), 100);
    // The set grows with every new number, so its size makes both a fresh key and a fresh
    // preference: "new-1" asks for 1001, then "new-2" for 1002.
    const std::string key = "new-" + std::to_string(given.size());
    const std::int32_t number =
        call(key.c_str(), 1000 + static_cast<std::int32_t>(given.size()), 1);
    EXPECT_GE(number, 31000) << "a number of the log given again";
    EXPECT_TRUE(given.insert(number).second) << number << " given twice";
  };
  const CheckReport report = CheckCallingMeanwhile(paths.log_path, &calls);
  EXPECT_TRUE(report.readable);
  EXPECT_GE(calls.calls, 2);
  // Checked again once the calls are over: the records they appended must form a valid log
  // together with the 30001 from before.
  EXPECT_TRUE(CheckLog(paths.log_path, {}).valid);
  oravex_test::RemoveTree(base);
}

// args: base account. Exit 0 when every valid key of
// MendedLogHandsOutNoNumberItHeld keeps its number and 60 new reservations
// from 520 on get none of 520..569; else the failing call's index.
OX_CHILD_ROLE(reserve_after_mend) {
  const OxString base = Ox(oravex_test::FromUtf8String(args.at(0)));
  const OxString account = Ox(args.at(1).c_str());
  auto call = [&](const std::string& key, std::int32_t preferred,
                  int allocate) {
    return OX_MagicReservation(account.c_str(), Ox(key.c_str()).c_str(), 1,
                               preferred, base.c_str(), allocate);
  };
  // Key 20 is left out because its record is the damaged one. The others are looked up without
  // allocation and must still have 520 + i, not the preferred 1. A failure at key-3 exits with 4.
  for (int i = 0; i < 50; ++i) {
    if (i != 20 && call("key-" + std::to_string(i), 1, 0) != 520 + i) {
      return 1 + i;
    }
  }
  // Sixty requests are more than the 50 numbers of the block, so a single freed number would be
  // handed out. A result below 1 is an error code and fails too. These exits start at 100, apart
  // from the 1 to 50 of the lookups.
  for (int i = 0; i < 60; ++i) {
    const std::int32_t number = call("new-" + std::to_string(i), 520, 1);
    if (number < 1 || (number >= 520 && number < 570)) return 100 + i;
  }
  return 0;
}

// A damaged record in the middle of a registry's log: after the mend every
// number of the log stays taken, so no new reservation gets one of them,
// and every key of a valid record keeps its number.
TEST(OxlogMendRegistryTest, MendedLogHandsOutNoNumberItHeld) {
  const std::u16string base = oravex_test::MakeTempDir();
  // The registry's mutex is named by the account across the machine.
  const std::u16string account_text = oravex_test::UniqueAccount();
  const OxString account = Ox(account_text);
  auto call = [&](const std::string& key, std::int32_t preferred,
                  int allocate) {
    return OX_MagicReservation(account.c_str(), Ox(key.c_str()).c_str(), 1,
                               preferred, Ox(base).c_str(), allocate);
  };
  // Every key prefers 520 and gets the next free number, so key-0 has 520, key-20 has 540 and
  // key-49 has 569.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(call("key-" + std::to_string(i), 520, 1), 520 + i);
  }
  oravex::Digest account_hash{};
  oravex::ReservationPaths paths;
  ASSERT_TRUE(oravex::HashText(account_text, &account_hash));
  ASSERT_TRUE(oravex::ResolveReservationPaths(base, account_hash, &paths));
  std::string bytes;
  ASSERT_TRUE(oravex_test::ReadWholeFile(paths.log_path, &bytes));
  // The digest of record 21 (number 540) no longer matches.
  bytes = FlipByte(bytes, ReservationOffset(21) + 60);
  ASSERT_TRUE(oravex_test::WriteWholeFile(paths.log_path, bytes));
  ASSERT_FALSE(CheckLog(paths.log_path, {}).valid);

  const std::u16string mended = base + oravex::kPathSeparator + u"mended.wal";
  const MendReport report = MendLog(paths.log_path, mended, {});
  ASSERT_EQ(report.status, MendStatus::kWritten) << report.reason;
  EXPECT_EQ(report.kept_records, 49);
  EXPECT_EQ(report.held_records, 1);
  // The report names the dropped record with its number and key number, so its owner can be found,
  // and its fate says that the number stays taken.
  ASSERT_EQ(report.dropped.size(), 1u);
  EXPECT_EQ(report.dropped[0].record, 21);
  EXPECT_EQ(report.dropped[0].magic_number, 540);
  EXPECT_EQ(report.dropped[0].key_number, 1);
  EXPECT_EQ(report.dropped[0].fate, oxlog::DroppedReservation::Fate::kHeld);

  std::string mended_bytes;
  ASSERT_TRUE(oravex_test::ReadWholeFile(mended, &mended_bytes));
  // The damaged log is removed first and the mended bytes are then written under its name, where
  // the child's calls look for it.
  ASSERT_TRUE(oravex_test::RemoveFile(paths.log_path));
  ASSERT_TRUE(oravex_test::WriteWholeFile(paths.log_path, mended_bytes));
  ASSERT_TRUE(oravex_test::RemoveFile(mended));

  // A new process, whose index is built from the mended log alone.
  oravex_test::Child child = oravex_test::SpawnChild(
      "reserve_after_mend", {oravex_test::ToUtf8String(base),
                             oravex_test::ToUtf8String(account_text)});
  // Any other exit code names the call that failed, as described at the child's role.
  EXPECT_EQ(oravex_test::WaitChild(child), 0);
  oravex_test::RemoveTree(base);
}

// An event log cut at a damaged publication: the report names the last
// pub_seq kept and the dropped acknowledgements that point past it.
TEST(OxlogMendEventTest, ReportsAcknowledgementsPastTheCut) {
  LogWriter log;
  // Records 1 and 2 register the sides, 3 to 5 are publications 1 to 3, and 6 and 7 are both
  // sides' acknowledgements of publication 3.
  log.Register(1, u"desk-1").Register(2, u"desk-2");
  log.PublishItem(1).PublishItem(1).PublishItem(2).Ack(1, 3).Ack(2, 3);
  const std::u16string dir = oravex_test::MakeTempDir();
  const std::u16string input = dir + oravex::kPathSeparator + u"events.wal";
  ASSERT_TRUE(log.WriteTo(input));
  std::string bytes;
  ASSERT_TRUE(oravex_test::ReadWholeFile(input, &bytes));
  // Publication 2 (record 4) damaged, and half a record at the end.
  bytes = FlipByte(bytes, EventOffset(4) + 40) + std::string(100, '\0');
  ASSERT_TRUE(oravex_test::WriteWholeFile(input, bytes));

  const std::u16string output = dir + oravex::kPathSeparator + u"mended.wal";
  const MendReport report = MendLog(input, output, {});
  ASSERT_EQ(report.status, MendStatus::kWritten) << report.reason;
  // The cut falls at record 4, so records 1 to 3 stay, with publication 1 as the last.
  EXPECT_EQ(report.kept_records, 3);
  EXPECT_EQ(report.check.state->last_pub_seq, 1);
  // Records 4 to 7 are dropped. The 100 bytes at the end are no whole record and are counted
  // apart.
  EXPECT_EQ(report.cut.dropped_records, 4);
  EXPECT_EQ(report.cut.tail_bytes, 100);
  // Of the four dropped records the damaged one cannot be read; 5, 6 and 7 can. Record 5 is the
  // only publication among them and supplies the highest pub_seq, 3.
  EXPECT_EQ(report.cut.readable, 3);
  EXPECT_EQ(report.cut.publications, 1);
  EXPECT_EQ(report.cut.highest_pub_seq, 3);
  // The index is the side. Both had acknowledged 3 while the mended log ends at 1, which is what
  // the hosts have to be told.
  EXPECT_EQ(report.cut.highest_ack[1], 3);
  EXPECT_EQ(report.cut.highest_ack[2], 3);
  oravex_test::RemoveTree(dir);
}

// A failed output leaves nothing under the target's name and no temporary
// file beside it, and says why.
TEST(OxlogMendTest, FailedOutputLeavesNothingBehind) {
  const std::u16string dir = oravex_test::MakeTempDir();
  const std::u16string input = dir + oravex::kPathSeparator + u"input.wal";
  // The input is valid, so only the output can fail: its folder does not exist.
  ASSERT_TRUE(oravex_test::WriteWholeFile(input, ValidReservationLog()));
  const std::u16string output = dir + oravex::kPathSeparator + u"missing" +
                                oravex::kPathSeparator + u"mended.wal";
  const MendReport report = MendLog(input, output, {});
  EXPECT_EQ(report.status, MendStatus::kOutputFailed);
  EXPECT_FALSE(report.reason.empty());
  EXPECT_FALSE(oravex_test::PathExists(output));
  oravex_test::RemoveTree(dir);
}

// Values print in the shortest form that reads back exactly, stamps as UTC
// beside the raw count, and counts agree with their noun.
TEST(OxlogTextTest, NumbersStampsAndCounts) {
  // Pairs a value with the text expected from both the plain and the JSON form.
  struct Number {
    double value;
    const char* text;
  };
  // The last value lies above 2^53, where neighbouring doubles are 16 apart. The shortest digits
  // that still identify it end in 68, and a zero fills the last place.
  for (const Number& number : {Number{10, "10"}, Number{1220, "1220"},
                               Number{0.1, "0.1"}, Number{2.5, "2.5"},
                               Number{1e22, "1e+22"}, Number{0, "0"},
                               Number{123456789012345678.0,
                                      "123456789012345680"}}) {
    EXPECT_EQ(oxlog::PlainNumber(number.value), number.text);
    EXPECT_EQ(oxlog::JsonNumber(number.value), number.text);
    // The text must give back the same double, which also guards against a short form that merely
    // looks right.
    EXPECT_EQ(std::stod(oxlog::JsonNumber(number.value)), number.value);
  }
  // JSON has no notation for infinity, so null is written in its place.
  EXPECT_EQ(oxlog::JsonNumber(std::numeric_limits<double>::infinity()),
            "null");
  // This count of 100-ns units since 1601 is the start of 1970, so it checks the shift between the
  // two epochs on its own.
  EXPECT_EQ(oxlog::StampUtc(116444736000000000),
            "1970-01-01 00:00:00.0000000 UTC");
  EXPECT_EQ(oxlog::StampUtc(134100000000000000),
            "2025-12-12 08:00:00.0000000 UTC");
  // The last seven digits of the count are the fraction of a second, so 7891234 has to appear
  // unrounded.
  EXPECT_EQ(oxlog::StampUtc(133801234567891234),
            "2024-12-31 12:57:36.7891234 UTC");
  // A stamp of 0 stands for no time, and the text is empty instead of a date in 1601.
  EXPECT_EQ(oxlog::StampUtc(0), "");
  // A leap day in a century year that is divisible by 400, where a shortened calendar rule would
  // go wrong.
  EXPECT_EQ(oxlog::UnixUtc(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(oxlog::Counted(1, "record"), "1 record");
  EXPECT_EQ(oxlog::Counted(0, "record"), "0 records");
  EXPECT_EQ(oxlog::Counted(2, "record"), "2 records");
  EXPECT_EQ(oxlog::Grouped(1000000), "1,000,000");
  // Three digits take no comma, and in the negative case below the sign does not count as a digit.
  EXPECT_EQ(oxlog::Grouped(999), "999");
  EXPECT_EQ(oxlog::Grouped(2152000024), "2,152,000,024");
  EXPECT_EQ(oxlog::Grouped(-1000), "-1,000");
}

}  // namespace
