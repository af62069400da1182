// oxlog's checks and mend: each kind of log valid, torn and corrupted, and
// a mend whose output verifies and that the library accepts again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/log_format.h"
#include "log_check.h"
#include "oravex.h"
#include "reservation/reservation_format.h"
#include "support/channel_fixture.h"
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
using oxlog::MendStatus;

// Two registrations, two publications and an acknowledgement.
std::string ValidEventLog() {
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

std::string ReservationRecordBytes(char key_byte, std::int64_t key_number,
                                   std::int32_t magic) {
  oravex::Digest key{};
  key.fill(static_cast<std::uint8_t>(key_byte));
  oravex::ReservationRecord record;
  EXPECT_TRUE(oravex::MakeReservationRecord(key, key_number, magic, &record));
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::string ReservationHeaderBytes() {
  const oravex::ReservationHeader header = oravex::MakeReservationHeader();
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

std::string ValidReservationLog() {
  return ReservationHeaderBytes() + ReservationRecordBytes('a', 1, 100) +
         ReservationRecordBytes('a', 2, 101) +
         ReservationRecordBytes('b', 1, 2147483646);
}

std::int64_t EventOffset(std::int64_t record) {
  return oravex::RecordOffset(record);
}
std::int64_t ReservationOffset(std::int64_t record) {
  return 16 + 80 * (record - 1);
}

std::string FlipByte(std::string bytes, std::int64_t offset) {
  bytes[static_cast<std::size_t>(offset)] ^= 0x5A;
  return bytes;
}

std::string Shrink(std::string bytes, std::size_t by) {
  bytes.resize(bytes.size() - by);
  return bytes;
}

template <typename T>
std::string Overwrite(std::string bytes, std::size_t offset, T value) {
  std::memcpy(&bytes[offset], &value, sizeof value);
  return bytes;
}

struct Case {
  const char* name;
  std::function<std::string()> bytes;
  LogKind kind;
  bool valid;
  std::int64_t valid_records;
  std::int64_t bad_record;  // 0: the header or the size before any record
  std::int64_t bad_offset;
  const char* rule;  // a part of the rule's text
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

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
       LogKind::kEvent, false, 0, 0, 16, "format_version"},
      {"EventHeaderStampZero",
       [] { return Overwrite<std::int64_t>(ValidEventLog(), 8, 0); },
       LogKind::kEvent, false, 0, 0, 8, "log_stamp"},
      {"EventPublicationBeforeRegistration",
       [] {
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
       LogKind::kEvent, false, 1, 2, EventOffset(2), "not registered"},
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
         return ReservationHeaderBytes() + ReservationRecordBytes('a', 1, 7) +
                ReservationRecordBytes('b', 1, 7);
       },
       LogKind::kReservation, false, 1, 2, ReservationOffset(2),
       "repeats magic_number 7"},
      {"ReservationRepeatedKey",
       [] {
         return ReservationHeaderBytes() + ReservationRecordBytes('a', 1, 7) +
                ReservationRecordBytes('a', 1, 8);
       },
       LogKind::kReservation, false, 1, 2, ReservationOffset(2),
       "repeats the key"},
      {"ReservationHeaderRecordSize",
       [] { return Overwrite<std::uint32_t>(ValidReservationLog(), 12, 64); },
       LogKind::kReservation, false, 0, 0, 12, "record_size"},
      {"UnknownSignature", [] { return std::string(40, 'x'); },
       LogKind::kUnknown, false, 0, 0, 0, "signature"},
      {"EmptyFile", [] { return std::string(); }, LogKind::kUnknown, false, 0,
       0, 0, "empty"},
  };
}

class OxlogCheckTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { dir_ = oravex_test::MakeTempDir(); }
  void TearDown() override { oravex_test::RemoveTree(dir_); }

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
  ASSERT_TRUE(report.readable);
  EXPECT_EQ(report.kind, c.kind);
  EXPECT_EQ(report.valid, c.valid) << report.rule;
  EXPECT_EQ(report.valid_records, c.valid_records);
  if (!c.valid) {
    EXPECT_EQ(report.bad_record, c.bad_record);
    EXPECT_EQ(report.bad_offset, c.bad_offset);
    EXPECT_NE(report.rule.find(c.rule), std::string::npos) << report.rule;
  }
}

// The output holds exactly the valid prefix, verifies, and the input is
// left as it was.
TEST_P(OxlogCheckTest, MendWritesTheValidPrefix) {
  const Case& c = GetParam();
  const std::string original = c.bytes();
  const std::u16string input = Write(original);
  const CheckReport report = CheckLog(input, {});
  const std::u16string output = dir_ + oravex::kPathSeparator + u"mended.wal";
  const MendStatus status = oxlog::WriteValidPrefix(input, output, report);

  std::string after;
  ASSERT_TRUE(oravex_test::ReadWholeFile(input, &after));
  EXPECT_EQ(after, original);
  if (!report.header_valid) {
    EXPECT_EQ(status, MendStatus::kNothingToKeep);
    EXPECT_FALSE(oravex_test::PathExists(output));
    return;
  }
  ASSERT_EQ(status, MendStatus::kWritten);
  std::string mended;
  ASSERT_TRUE(oravex_test::ReadWholeFile(output, &mended));
  EXPECT_EQ(mended, original.substr(0, mended.size()));
  const CheckReport again = CheckLog(output, {});
  EXPECT_TRUE(again.valid) << again.rule;
  EXPECT_EQ(again.kind, c.kind);
  EXPECT_EQ(again.valid_records, c.valid_records);
}

INSTANTIATE_TEST_SUITE_P(Logs, OxlogCheckTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

TEST(OxlogMendTest, NeverOverwritesAnExistingFile) {
  std::u16string dir = oravex_test::MakeTempDir();
  const std::u16string input = dir + oravex::kPathSeparator + u"input.wal";
  const std::u16string output = dir + oravex::kPathSeparator + u"existing.wal";
  ASSERT_TRUE(oravex_test::WriteWholeFile(input, Shrink(ValidEventLog(), 7)));
  ASSERT_TRUE(oravex_test::WriteWholeFile(output, "keep me"));
  const CheckReport report = CheckLog(input, {});
  EXPECT_EQ(oxlog::WriteValidPrefix(input, output, report),
            MendStatus::kOutputExists);
  EXPECT_EQ(oxlog::WriteValidPrefix(input, input, report),
            MendStatus::kOutputExists);
  std::string kept;
  ASSERT_TRUE(oravex_test::ReadWholeFile(output, &kept));
  EXPECT_EQ(kept, "keep me");
  EXPECT_EQ(oravex_test::FileSizeOf(input),
            static_cast<std::int64_t>(ValidEventLog().size()) - 7);
  oravex_test::RemoveTree(dir);
}

TEST(OxlogCheckMissingTest, UnreadableFileIsNotAVerdict) {
  std::u16string dir = oravex_test::MakeTempDir();
  const CheckReport report = CheckLog(dir + oravex::kPathSeparator + u"missing.wal", {});
  EXPECT_FALSE(report.readable);
  EXPECT_FALSE(report.valid);
  oravex_test::RemoveTree(dir);
}

// The tool and the library agree: a log the library refuses is invalid to
// oxlog, and once the mended log is moved into place the channel opens and
// keeps the state of the valid prefix.
class OxlogAgreesWithLibraryTest : public oravex_test::ChannelTest {};

TEST_F(OxlogAgreesWithLibraryTest, MendedLogReopensTheChannel) {
  ASSERT_EQ(Open(1), 1);
  OX_Close();
  LogWriter log;
  log.Register(1, u"desk-1").PublishItem(1).PublishItem(1).Ack(1, 1);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  std::string bytes = LogBytes();
  bytes = FlipByte(bytes, EventOffset(4) + 8);  // the acknowledgement
  ASSERT_TRUE(oravex_test::WriteWholeFile(LogPath(), bytes));

  EXPECT_EQ(Open(1), OX_E_INCONSISTENT);
  OX_Close();
  const CheckReport report = CheckLog(LogPath(), {});
  EXPECT_FALSE(report.valid);
  EXPECT_EQ(report.bad_record, 4);

  const std::u16string mended = ChannelDir() + oravex::kPathSeparator + u"events.mended";
  ASSERT_EQ(oxlog::WriteValidPrefix(LogPath(), mended, report),
            MendStatus::kWritten);
  std::string mended_bytes;
  ASSERT_TRUE(oravex_test::ReadWholeFile(mended, &mended_bytes));
  ASSERT_TRUE(oravex_test::RemoveFile(LogPath()));
  ASSERT_TRUE(oravex_test::WriteWholeFile(LogPath(), mended_bytes));

  ASSERT_EQ(Open(1), 2);
  const oravex::ChannelState* region = oravex_test::Region();
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->last_pub_seq, 2);
  EXPECT_EQ(region->acked_seq[1], 0);
  EXPECT_EQ(region->last_record_no, report.state->last_record_no);
}

// While oxlog reads a log that hosts use, their calls keep answering: the
// tool's reader is one the library admits beside its own opens. The calls
// are made from the progress report, that is while the file is open and
// half read.
struct CallsWhileReading {
  std::function<void()> call;
  int calls = 0;
  static void Report(void* context, std::int64_t, std::int64_t) {
    auto* self = static_cast<CallsWhileReading*>(context);
    ++self->calls;
    self->call();
  }
};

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
  log.Register(1, u"desk-1").RepeatAcks(1, 1500);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  ASSERT_EQ(Open(1), 2);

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
  EXPECT_TRUE(report.readable);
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
  ASSERT_EQ(call("first", 100, 1), 100);
  oravex::Digest account_hash{};
  oravex::ReservationPaths paths;
  ASSERT_TRUE(oravex::HashText(account_text, &account_hash));
  ASSERT_TRUE(oravex::ResolveReservationPaths(base, account_hash, &paths));
  std::string bytes;
  ASSERT_TRUE(oravex_test::ReadWholeFile(paths.log_path, &bytes));
  for (std::int32_t i = 0; i < 30000; ++i) {
    bytes += ReservationRecordBytes(static_cast<char>('k' + i % 7), 1 + i / 7,
                                    1000 + i);
  }
  ASSERT_TRUE(oravex_test::WriteWholeFile(paths.log_path, bytes));

  int reserved = 0;
  CallsWhileReading calls;
  calls.call = [&] {
    EXPECT_EQ(call("first", 5, 0), 100);
    const std::string key = "new-" + std::to_string(reserved++);
    EXPECT_GE(call(key.c_str(), 50, 1), 1);
  };
  const CheckReport report = CheckCallingMeanwhile(paths.log_path, &calls);
  EXPECT_TRUE(report.readable);
  EXPECT_GE(calls.calls, 2);
  oravex_test::RemoveTree(base);
}

}  // namespace
