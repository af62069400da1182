// events.wal: its size and header rules, the replay, and the rules every
// record must meet when it is applied.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "channel/log_format.h"
#include "channel/side_context.h"
#include "log_check.h"
#include "support/channel_fixture.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oravex::kLogHeaderSize;
using oravex::kLogRecordSize;
using oravex::LogRecord;
using oravex::RecordKind;

// Each limit is tried with its neighbours one byte away, so a rule that is off by one fails here.
// A bare 24-byte header is a valid log with no records. The largest sizes are beyond the range of
// a signed 32-bit integer, so sizes have to stay 64-bit all the way through.
TEST(LogSizeTest, HeaderAndWholeRecordsUpToTheLimit) {
  struct Case {
    std::int64_t size;
    bool valid;
  } cases[] = {
      {0, false},   {1, false},  {23, false}, {24, true},
      {25, false},  {24 + kLogRecordSize - 1, false},
      {24 + kLogRecordSize, true},  {24 + kLogRecordSize + 1, false},
      {24 + kLogRecordSize * 1000000, true},
      {24 + kLogRecordSize * 1000001, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oravex::LogSizeIsValid(c.size), c.valid) << c.size;
  }
}

// oxlog names the rule a size breaks; too many records outrank a torn one.
TEST(LogSizeTest, NamesTheSizeRuleBroken) {
  using oravex::LogSizeRule;
  constexpr std::int64_t kMax = oravex::kMaxLogRecords;
  // whole and tail describe what follows the header: three records and one byte give 3 and 1. A
  // size below 24 reports 0 and 0, so bytes of a torn header are never counted as a tail. When
  // there are too many records the counts are still filled in, as kMax + 1 and 7.
  struct Case {
    std::int64_t size;
    LogSizeRule rule;
    std::int64_t whole;
    std::int64_t tail;
  } cases[] = {
      {0, LogSizeRule::kTornHeader, 0, 0},
      {23, LogSizeRule::kTornHeader, 0, 0},
      {24, LogSizeRule::kWhole, 0, 0},
      {24 + 100, LogSizeRule::kTornRecord, 0, 100},
      {24 + kLogRecordSize * 3, LogSizeRule::kWhole, 3, 0},
      {24 + kLogRecordSize * 3 + 1, LogSizeRule::kTornRecord, 3, 1},
      {24 + kLogRecordSize * kMax + 5, LogSizeRule::kTornRecord, kMax, 5},
      {24 + kLogRecordSize * (kMax + 1), LogSizeRule::kTooManyRecords,
       kMax + 1, 0},
      {24 + kLogRecordSize * (kMax + 1) + 7, LogSizeRule::kTooManyRecords,
       kMax + 1, 7},
  };
  for (const Case& c : cases) {
    const oravex::LogSize measured =
        oravex::MeasureLogSize(oravex::kEventLogShape, c.size);
    EXPECT_EQ(measured.rule, c.rule) << c.size;
    EXPECT_EQ(measured.whole_records, c.whole) << c.size;
    EXPECT_EQ(measured.tail_bytes, c.tail) << c.size;
  }
}

// The set drops duplicates, so its size matches only if no two verdicts share a name. The loop
// takes the verdicts to run from 0 to kSecondRegistration without gaps; a verdict added after that
// one is not covered until last is changed.
TEST(EventLogVerdictTest, EveryVerdictHasANameOfItsOwn) {
  std::set<std::string> names;
  const int last = static_cast<int>(oravex::EventLogVerdict::kSecondRegistration);
  for (int v = 0; v <= last; ++v) {
    names.insert(oravex::VerdictName(static_cast<oravex::EventLogVerdict>(v)));
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(last + 1));
  EXPECT_EQ(names.count("unknown"), 0u);
}

TEST(RecordChecksumTest, IsFnv1aOverTheFirst2144Bytes) {
  LogRecord record{};
  // FNV-1a 64 of 2144 zero bytes, computed independently of the library.
  std::uint64_t expected = 0xcbf29ce484222325ull;
  // FNV-1a xors in a byte and then multiplies by the prime. Xor with a zero byte changes nothing,
  // so for an all-zero record only the 2144 multiplications remain, wrapping modulo 2^64.
  for (int i = 0; i < 2144; ++i) expected *= 0x100000001b3ull;
  EXPECT_EQ(oravex::RecordChecksum(record), expected);
  record.checksum = 12345;  // not covered
  EXPECT_EQ(oravex::RecordChecksum(record), expected);
  record.reserved[3] = 1;  // covered
  EXPECT_NE(oravex::RecordChecksum(record), expected);
}

// 21 is not a multiple of 2, 4 or 8, so a batch of such a width leaves records over, and those
// must come out right too.
TEST(RecordChecksumTest, BatchedChecksumsMatchOneByOne) {
  std::vector<LogRecord> records(21);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i] = LogRecord{};
    records[i].record_no = static_cast<std::int64_t>(i + 1);
    // The non-zero unit moves 40 places with each record, up to unit 800, so sums that land in the
    // wrong slot or mix two records show up. Record 0 gets a zero here and differs by its number
    // alone.
    records[i].identity[i * 40] = static_cast<char16_t>(i * 977);
  }
  std::vector<std::uint64_t> sums(records.size());
  oravex::RecordChecksums(records.data(), records.size(), sums.data());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(sums[i], oravex::RecordChecksum(records[i])) << i;
  }
}

class EventLogTest : public ChannelTest {
 protected:
  // A failed ASSERT leaves this helper but not the test that called it, so the test's own
  // expectations still run.
  void WriteLog(const std::string& bytes) {
    MakeChannelDir();
    ASSERT_TRUE(WriteWholeFile(LogPath(), bytes));
  }
  // The result is dropped because the directory may already be there, as when a test writes
  // several logs for one channel. If it really is missing, the write of the log that follows
  // fails.
  void MakeChannelDir() {
    (void)oravex::platform::MakeDirectory(ChannelDir().c_str(),
                                          oravex::DirectoryOwner::kHost);
  }
  // The defaults make a valid header, so a case that changes one argument breaks one rule. The
  // bytes are the struct as it lies in memory, in the machine's own byte order.
  static std::string HeaderBytes(std::int64_t stamp = 77, std::uint32_t version = 8,
                                 std::uint32_t header_size = 24,
                                 std::uint64_t signature = oravex::kChannelSignature) {
    oravex::LogHeader header{signature, stamp, version, header_size};
    return std::string(reinterpret_cast<const char*>(&header), sizeof header);
  }
};

// A file of no bytes counts as a log not yet begun while no region knows it: the open writes the
// header and then the registration of side 1, which is the one record in the size expected below.
TEST_F(EventLogTest, EmptyLogGetsAHeaderUnderANewRegion) {
  MakeChannelDir();
  ASSERT_TRUE(WriteWholeFile(LogPath(), ""));
  EXPECT_EQ(Open(1), 1);
  EXPECT_EQ(LogSize(), kLogHeaderSize + kLogRecordSize);
}

// Here the region already remembers a header and a record, so the same empty file means that the
// log lost its content. The call must not start it anew: the file stays at 0 bytes, and the region
// keeps the fault.
TEST_F(EventLogTest, EmptyLogUnderAnInitialisedRegionIsInconsistent) {
  ASSERT_EQ(Open(1), 1);
  ASSERT_TRUE(WriteWholeFile(LogPath(), ""));
  std::int64_t stamp, region_stamp, last;
  std::int32_t ready;
  EXPECT_EQ(OX_Info(&stamp, &region_stamp, &last, &ready), -3);
  EXPECT_EQ(LogSize(), 0);
  EXPECT_EQ(Region()->fault, -3);
}

TEST_F(EventLogTest, BadSizesAndHeadersAreInconsistent) {
  std::string valid = HeaderBytes();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one byte", valid.substr(0, 1)},
      {"23 bytes", valid.substr(0, 23)},
      {"torn record", valid + std::string(100, '\0')},
      {"record minus one", valid + std::string(kLogRecordSize - 1, '\0')},
      {"format version 7", HeaderBytes(77, 7)},
      {"header size 32", HeaderBytes(77, 8, 32)},
      {"stamp 0", HeaderBytes(0)},
      {"negative stamp", HeaderBytes(-5)},
      {"signature", HeaderBytes(77, 8, 24, 0x1234)},
  };
  for (const Case& c : cases) {
    WriteLog(c.bytes);
    EXPECT_EQ(Open(1), -3) << c.name;
    // A refused log is left as it was found, neither cut back to its last whole record nor given a
    // new header.
    EXPECT_EQ(LogSize(), static_cast<std::int64_t>(c.bytes.size())) << c.name;
  }
}

TEST_F(EventLogTest, NewLogHeaderHoldsAStampAndTheRegionRemembersIt) {
  ASSERT_EQ(Open(1), 1);
  std::string bytes = LogBytes();
  const auto* header = reinterpret_cast<const oravex::LogHeader*>(bytes.data());
  std::int64_t stamp, region_stamp, last;
  std::int32_t ready;
  ASSERT_EQ(OX_Info(&stamp, &region_stamp, &last, &ready), 1);
  EXPECT_EQ(stamp, header->log_stamp);
  // The registration took record number 1 but is no publication, so the publication sequence is
  // still 0 while last_record_no is 1.
  EXPECT_EQ(last, 0);
  EXPECT_GE(region_stamp, header->log_stamp);
  EXPECT_EQ(Region()->log_end, kLogHeaderSize + kLogRecordSize);
  EXPECT_EQ(Region()->last_record_no, 1);
}

TEST_F(EventLogTest, LogReplacedByAnotherLogIsRefused) {
  ASSERT_EQ(Open(1, u"desk"), 1);
  // The other log has the same length and registers the same side under the same identity. What
  // gives it away is the stamp in its header, 999, which is not the one the region remembers.
  LogWriter other(999);
  other.Register(1, u"desk");
  ASSERT_TRUE(other.WriteTo(LogPath()));
  EXPECT_EQ(Publish(1, 1), -3);
  EXPECT_EQ(Region()->fault, -3);
}

TEST_F(EventLogTest, ShortenedLogIsRefused) {
  ASSERT_EQ(Open(1, u"desk"), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  std::string bytes = LogBytes();
  // Cutting off exactly one record leaves a size that is valid by itself, header and one record.
  // The loss shows only against the region, whose log_end still lies after the second record.
  ASSERT_TRUE(WriteWholeFile(LogPath(), bytes.substr(0, bytes.size() - kLogRecordSize)));
  EXPECT_EQ(Publish(1, 2), -3);
}

// The region is shared memory that any process may write. Its record count
// decides the log's limit, and a count that disagrees with log_end must not
// put a record where no replay would find it.
TEST_F(EventLogTest, RegionRecordCountDecidesTheLimitAndMustMatchTheEnd) {
  ASSERT_EQ(Open(1, u"desk"), 1);
  ASSERT_EQ(Publish(1, 1), 1);
  const std::int64_t size = LogSize();
  auto* region = const_cast<oravex::ChannelState*>(Region());
  // The file holds two records, so its size is far from the limit; the -2 below can come only from
  // the region's count.
  region->last_record_no = oravex::kMaxLogRecords;
  EXPECT_EQ(OX_Ack(1, 0), 1);  // a repeat writes nothing
  EXPECT_EQ(OX_Ack(1, 1), -2);
  EXPECT_EQ(Region()->fault, -2);
  EXPECT_EQ(LogSize(), size);
  OX_Close();

  ASSERT_EQ(Open(1, u"desk"), 2);  // rebuilt from the log
  // The pointer is fetched again because OX_Close ended the use of the region that the earlier one
  // pointed into.
  region = const_cast<oravex::ChannelState*>(Region());
  // The count now says 1 while log_end lies after record 2. Going by the count, the next record
  // would be numbered 2 a second time, and a replay would stop there; so the call must refuse
  // before it writes.
  region->last_record_no -= 1;
  EXPECT_EQ(OX_Ack(1, 1), -3);
  EXPECT_EQ(LogSize(), size);
  OX_Close();

  ASSERT_EQ(Open(1, u"desk"), 2);
  EXPECT_EQ(OX_Ack(1, 1), 1);  // the log stayed whole
  EXPECT_EQ(LogSize(), size + kLogRecordSize);
}

// A log_end moved off a record boundary reads a torn or shifted record.
TEST_F(EventLogTest, RegionEndOffARecordBoundaryIsInconsistent) {
  // With 32, the unread part is shorter than a record. With a record more, it begins 32 bytes
  // before the end of record 1, so a read of full length would straddle two records. The int64_t
  // is spelled out because both elements of the list must have one type.
  for (std::int64_t back : {std::int64_t{32}, kLogRecordSize + 32}) {
    SCOPED_TRACE(back);
    channel_ = UniqueName("ch");
    ASSERT_EQ(Open(1, u"desk"), 1);
    ASSERT_EQ(Publish(1, 1), 1);
    const std::int64_t size = LogSize();
    const_cast<oravex::ChannelState*>(Region())->log_end = size - back;
    EXPECT_EQ(OX_Ack(1, 0), -3);
    EXPECT_EQ(Region()->fault, -3);
    EXPECT_EQ(LogSize(), size);
    OX_Close();
  }
}

// A replay stops at the first damaged record; the ones before it stay.
TEST_F(EventLogTest, ChangedByteStopsReplayAtThatRecord) {
  // The offsets up to 2143 lie in the bytes the checksum covers; 2144 and 2151 are the first and
  // last bytes of the checksum itself. A change on either side makes the two disagree.
  for (std::size_t offset : {0u, 8u, 80u, 95u, 96u, 2000u, 2143u, 2144u, 2151u}) {
    SCOPED_TRACE(offset);
    channel_ = UniqueName("ch");
    MakeChannelDir();
    LogWriter log;
    log.Register(1, u"desk");
    ASSERT_TRUE(log.WriteTo(LogPath()));
    ASSERT_EQ(Open(1, u"desk"), 2);
    // These are added after the open, so the region stands at record 1 and the next call has to
    // replay records 2 to 5.
    log.PublishItem(1).PublishItem(1).PublishItem(1).PublishItem(1);
    ASSERT_TRUE(log.AppendTo(LogPath()));
    std::string bytes = LogBytes();
    std::size_t third = kLogHeaderSize + 3 * kLogRecordSize;  // record 4
    bytes[third + offset] ^= 0x10;
    ASSERT_TRUE(WriteWholeFile(LogPath(), bytes));
    // Acknowledging 0 again writes nothing, so the result is that of the replay. Records 2 and 3
    // are applied, giving last_pub_seq 2; record 4 stops it, and record 5, though whole, is not
    // reached.
    EXPECT_EQ(OX_Ack(1, 0), -3);
    EXPECT_EQ(Region()->last_record_no, 3);
    EXPECT_EQ(Region()->last_pub_seq, 2);
    EXPECT_EQ(Region()->log_end, kLogHeaderSize + 3 * kLogRecordSize);
    OX_Close();
  }
}

// Builds a publication that passes the value rules, with value3 to value6 left at 0. record_no and
// checksum stay 0 here: LogWriter's Add fills them in, whereas AddRaw takes a record as it is.
LogRecord Publication(std::int64_t pub_seq, std::int64_t origin_seq, int side) {
  LogRecord r{};
  r.pub_seq = pub_seq;
  r.origin_seq = origin_seq;
  r.subject_id = 5;
  r.value1 = 1;
  r.value2 = 1;
  r.kind = static_cast<std::int32_t>(RecordKind::kPublication);
  r.side = side;
  r.direction = -1;
  return r;
}

LogRecord Acknowledgement(std::int64_t seq, int side) {
  LogRecord r{};
  r.pub_seq = seq;
  r.kind = static_cast<std::int32_t>(RecordKind::kAcknowledgement);
  r.side = side;
  return r;
}

// The record starts zeroed, so the identity is terminated as long as unit 1023 is left alone. 1023
// units are thus the longest valid identity, and clearing terminated fills the last place as well.
LogRecord Registration(int side, std::size_t units, bool terminated) {
  LogRecord r{};
  r.kind = static_cast<std::int32_t>(RecordKind::kRegistration);
  r.side = side;
  for (std::size_t i = 0; i < units; ++i) r.identity[i] = u'p';
  if (!terminated) r.identity[1023] = u'p';
  return r;
}

struct ApplyCase {
  const char* name;
  LogRecord record;
  std::int32_t expected;  // of the call that replays it
  oravex::EventLogVerdict verdict;  // the rule it breaks, which oxlog names
};

using Verdict = oravex::EventLogVerdict;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

// Each bad record breaks a single rule and is otherwise valid, so the verdict expected does not
// depend on the order in which the rules are checked. A new case should keep to that.
std::vector<ApplyCase> ApplyCases() {
  std::vector<ApplyCase> cases;
  auto with = [](LogRecord r, auto change) { change(r); return r; };
  // The log holds: Registration of side 1, Publication 1 (side 1). Side 2
  // is not registered; acked_seq is 0 on both sides.
  cases.push_back({"next publication", Publication(2, 2, 1), 1, Verdict::kValid});
  // pub_seq counts the publications of both sides together, origin_seq those of one side. After
  // Publication 1 the next from side 1 is therefore (2, 2), while a first one from side 2 would be
  // (2, 1).
  cases.push_back({"pub_seq skips", Publication(3, 2, 1), -3, Verdict::kPubSeqOutOfOrder});
  cases.push_back({"origin_seq skips", Publication(2, 3, 1), -3, Verdict::kOriginSeqOutOfOrder});
  cases.push_back({"unregistered publisher", Publication(2, 1, 2), -3, Verdict::kPublisherNotRegistered});
  cases.push_back({"subject 0", with(Publication(2, 2, 1), [](LogRecord& r) { r.subject_id = 0; }), -3, Verdict::kBadSubjectId});
  cases.push_back({"direction 0", with(Publication(2, 2, 1), [](LogRecord& r) { r.direction = 0; }), -3, Verdict::kBadDirection});
  // value2 must be greater than zero: -0.0 compares equal to zero and is refused, while the
  // smallest subnormal passes. value1 may be zero, of either sign, but must be finite.
  cases.push_back({"value2 -0", with(Publication(2, 2, 1), [](LogRecord& r) { r.value2 = -0.0; }), -3, Verdict::kBadValue2});
  cases.push_back({"value1 -0", with(Publication(2, 2, 1), [](LogRecord& r) { r.value1 = -0.0; }), 1, Verdict::kValid});
  cases.push_back({"value2 subnormal", with(Publication(2, 2, 1), [](LogRecord& r) { r.value2 = kSubnormal; }), 1, Verdict::kValid});
  cases.push_back({"value1 NaN", with(Publication(2, 2, 1), [](LogRecord& r) { r.value1 = kNaN; }), -3, Verdict::kBadValue1});
  cases.push_back({"value4 infinite", with(Publication(2, 2, 1), [](LogRecord& r) { r.value4 = kInf; }), -3, Verdict::kBadValue4});
  cases.push_back({"value6 negative", with(Publication(2, 2, 1), [](LogRecord& r) { r.value6 = -1e-300; }), -3, Verdict::kBadValue6});
  cases.push_back({"ack repeats current", Acknowledgement(0, 1), 1, Verdict::kValid});
  // Side 2 may acknowledge without being registered; publishing is what needs a registration. The
  // case uses side 2 because side 1 at 1 would turn the test's own OX_Ack(1, 0) into a step back,
  // which is refused.
  cases.push_back({"ack up to last", Acknowledgement(1, 2), 1, Verdict::kValid});
  cases.push_back({"ack past last", Acknowledgement(2, 1), -3, Verdict::kAcknowledgementBeyondStream});
  cases.push_back({"ack negative", Acknowledgement(-1, 1), -3, Verdict::kAcknowledgementGoesBack});
  cases.push_back({"second registration", Registration(1, 4, true), -3, Verdict::kSecondRegistration});
  cases.push_back({"registration of 1023 units", Registration(2, 1023, true), 1, Verdict::kValid});
  cases.push_back({"registration unterminated", Registration(2, 1023, false), -3, Verdict::kUnterminatedIdentity});
  cases.push_back({"empty registration", Registration(2, 0, true), -3, Verdict::kEmptyIdentity});
  cases.push_back({"kind 4", with(Acknowledgement(0, 1), [](LogRecord& r) { r.kind = 4; }), -3, Verdict::kBadKind});
  cases.push_back({"side 3", Acknowledgement(0, 3), -3, Verdict::kBadSide});
  cases.push_back({"side 0", Acknowledgement(0, 0), -3, Verdict::kBadSide});
  return cases;
}

// Each record is judged twice: by the running channel, which meets it while catching up in OX_Ack,
// and by oxlog, which checks the closed file from its start. Both must agree on whether record 3
// is valid.
TEST_F(EventLogTest, ApplyRulesJudgeEachReplayedRecord) {
  for (const ApplyCase& c : ApplyCases()) {
    SCOPED_TRACE(c.name);
    channel_ = UniqueName("ch");
    MakeChannelDir();
    LogWriter log;
    log.Register(1, u"desk").PublishItem(1);
    ASSERT_TRUE(log.WriteTo(LogPath()));
    ASSERT_EQ(Open(1, u"desk"), 2);
    log.Add(c.record);
    ASSERT_TRUE(log.AppendTo(LogPath()));
    EXPECT_EQ(OX_Ack(1, 0), c.expected);
    EXPECT_EQ(Region()->last_record_no, c.expected == 1 ? 3 : 2);
    OX_Close();
    const oxlog::CheckReport report = oxlog::CheckLog(LogPath(), {});
    EXPECT_EQ(report.valid, c.verdict == Verdict::kValid);
    if (c.verdict != Verdict::kValid) {
      EXPECT_EQ(report.bad_record, 3);
      EXPECT_EQ(report.rule, oravex::VerdictName(c.verdict));
    }
  }
}

TEST_F(EventLogTest, RecordNumberAndChecksumAreChecked) {
  MakeChannelDir();
  LogWriter log;
  log.Register(1, u"desk");
  ASSERT_TRUE(log.WriteTo(LogPath()));
  ASSERT_EQ(Open(1, u"desk"), 2);

  LogRecord skipped = Acknowledgement(0, 1);
  skipped.record_no = 3;  // 2 expected
  // The checksum covers record_no, so it is computed after the number is set. The record is then
  // sound in itself, and its number is all that can be refused.
  skipped.checksum = oravex::RecordChecksum(skipped);
  log.AddRaw(skipped);
  ASSERT_TRUE(log.AppendTo(LogPath()));
  EXPECT_EQ(OX_Ack(1, 0), -3);
  OX_Close();

  channel_ = UniqueName("ch");
  MakeChannelDir();
  LogWriter log2;
  log2.Register(1, u"desk");
  LogRecord bad_sum = Acknowledgement(0, 1);
  bad_sum.record_no = 2;
  bad_sum.checksum = oravex::RecordChecksum(bad_sum) + 1;
  log2.AddRaw(bad_sum);
  ASSERT_TRUE(log2.WriteTo(LogPath()));
  // The bad checksum is met by an open that builds its region from the log, whereas the wrong
  // number above was met by a channel already open.
  EXPECT_EQ(Open(1, u"desk"), -3);
}

TEST_F(EventLogTest, FullLogReplaysAndRefusesTheNextRecord) {
  MakeChannelDir();
  Item item;
  LogWriter log;
  log.Register(1, u"desk").PublishItem(1, item).Ack(1, 1);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  // The filler repeats acknowledgement 1, which is valid because the log already holds Publication
  // 1 and its acknowledgement. Repeats are allowed as records, though a live call would not write
  // one.
  ASSERT_TRUE(log.FillWithAcks(LogPath(), 1, oravex::kMaxLogRecords));
  ASSERT_EQ(LogSize(), oravex::kMaxLogSize);

  ASSERT_EQ(Open(1, u"desk"), 2);  // nothing to append
  EXPECT_EQ(Region()->last_record_no, oravex::kMaxLogRecords);
  EXPECT_EQ(Publish(1, 1, item), 1);          // a repeat writes nothing
  EXPECT_EQ(PublicationKnown(1, 2, item), 0);
  EXPECT_EQ(OX_Ack(1, 1), 1);                 // already there
  // The answer is -3 and not -2: going back is refused as such even though the log is full. It
  // also stops the channel, hence the close and reopen before the next step.
  EXPECT_EQ(OX_Ack(1, 0), -3);
  OX_Close();

  ASSERT_EQ(Open(1, u"desk"), 2);  // region rebuilt: fault gone
  // A new publication needs a record, and there is no room for it. The call fails with the size
  // unchanged, so the log remains one that can be opened and replayed.
  EXPECT_EQ(Publish(1, 2, item), -2);
  EXPECT_EQ(Region()->fault, -2);
  EXPECT_EQ(LogSize(), oravex::kMaxLogSize);
  OX_Close();

  // An unregistered side cannot register any more, and that stops the
  // channel; a registered one still re-attaches.
  EXPECT_EQ(Open(2, u"peer"), -2);
  EXPECT_EQ(Open(1, u"desk"), 2);
  EXPECT_EQ(LogSize(), oravex::kMaxLogSize);
}

}  // namespace
}  // namespace oravex_test
