// Two processes publish, poll and acknowledge at once, across the ring's
// wrap, and every item that a poll delivered, whether served from the
// region or under the mutex, is checked field by field against the record
// that holds its pub_seq in events.wal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "channel/log_format.h"
#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/fault_platform.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

constexpr std::int64_t kPrefilled = 16000;  // the live items cross the wrap
constexpr std::int64_t kLiveItemsPerSide = 1000;
constexpr std::int64_t kTotal = kPrefilled + 2 * kLiveItemsPerSide;

// Values that differ in every field from item to item and side to side.
Item LiveItem(int side, std::int64_t origin) {
  Item item;
  item.subject_id = side * 1000000 + origin;
  item.direction = origin % 2 == 0 ? 1 : -1;
  item.value1 = static_cast<double>(origin) / 3;
  item.value2 = 0.5 + origin;
  item.value3 = side;
  item.value4 = origin * 0.25;
  item.value5 = 1e-300 * origin;
  item.value6 = 7.0 * side + origin;
  return item;
}

std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// One delivered item as a line: pub_seq, side, subject, direction and the
// six values' bits.
std::string Line(const Polled& polled) {
  std::ostringstream line;
  line << polled.pub_seq << ' ' << polled.side << ' ' << polled.subject_id
       << ' ' << polled.direction;
  for (double value : polled.values) line << ' ' << Bits(value);
  line << '\n';
  return line.str();
}

std::string LineOf(const oravex::LogRecord& record) {
  Polled polled;
  polled.pub_seq = record.pub_seq;
  polled.side = record.side;
  polled.subject_id = record.subject_id;
  polled.direction = record.direction;
  const double values[6] = {record.value1, record.value2, record.value3,
                            record.value4, record.value5, record.value6};
  std::memcpy(polled.values, values, sizeof values);
  return Line(polled);
}

// Publishes this side's items while polling the merged stream as fast as
// it can and acknowledging now and then, until it has every item of both
// sides. Returns the delivered lines, or what failed. With `calls`, counts
// in *unlocked the deliveries that waited for no mutex.
std::string RunSide(int side, const FaultPlatform* calls = nullptr,
                    std::int64_t* unlocked = nullptr) {
  std::string received;
  std::int64_t after = kPrefilled;
  std::int64_t origin = kPrefilled / 2;  // the fixture split items evenly
  while (after < kTotal) {
    if (origin < kPrefilled / 2 + kLiveItemsPerSide) {
      const std::int64_t seq =
          Publish(side, origin + 1, LiveItem(side, origin + 1));
      if (seq > 0) {
        ++origin;
      } else if (seq != -4) {
        return "publish failed " + std::to_string(seq);
      }
    }
    for (int spin = 0; spin < 50; ++spin) {
      Polled polled;
      std::int32_t got;
      for (;;) {
        const int waits = calls ? calls->Calls(FaultOp::kWaitMutex) : 0;
        if ((got = Poll(side, after, &polled)) != 1) break;
        if (calls && calls->Calls(FaultOp::kWaitMutex) == waits) ++*unlocked;
        received += Line(polled);
        after = polled.pub_seq;
      }
      if (got < 0 && got != -4) return "poll failed " + std::to_string(got);
    }
    if (after % 64 == 0 || after == kTotal) {
      const std::int32_t acked = OX_Ack(side, after);
      if (acked < 0 && acked != -4)
        return "ack failed " + std::to_string(acked);
    }
  }
  return received;
}

// args: base channel out-path
OX_CHILD_ROLE(torture_side_two) {
  if (OX_Init(Ox(FromUtf8String(args[1])).c_str(), 2, Ox("peer").c_str(),
              Ox(FromUtf8String(args[0])).c_str()) != 2) {
    return 3;
  }
  const std::string received = RunSide(2);
  OX_Close();
  return WriteWholeFile(FromUtf8String(args[2]), received) ? 0 : 4;
}

TEST_F(ChannelTest, EveryDeliveredItemIsTheLogsRecordOfItsSequence) {
  (void)oravex::platform::MakeDirectory(ChannelDir().c_str(),
                                        oravex::DirectoryOwner::kHost);
  LogWriter fixture;
  fixture.Register(1, u"desk").Register(2, u"peer");
  for (std::int64_t i = 0; i < kPrefilled; ++i) {
    fixture.PublishItem(i % 2 == 0 ? 1 : 2);
  }
  fixture.Ack(1, kPrefilled).Ack(2, kPrefilled);
  ASSERT_TRUE(fixture.WriteTo(LogPath()));

  ASSERT_EQ(Open(1, u"desk"), 2);
  const std::u16string out = base_ + oravex::kPathSeparator + u"side2.out";
  Child child = SpawnChild(
      "torture_side_two",
      {ToUtf8String(base_), ToUtf8String(channel_), ToUtf8String(out)});
  std::int64_t unlocked = 0;
  std::string mine;
  {
    FaultPlatform calls;  // counts, never fails
    mine = RunSide(1, &calls, &unlocked);
  }
  EXPECT_GT(unlocked, 0) << "no poll was served from the region";
  ASSERT_EQ(WaitChild(child), 0);
  std::string theirs;
  ASSERT_TRUE(ReadWholeFile(out, &theirs));
  OX_Close();

  // The log's publications by pub_seq, as a poll would hand them out.
  std::string log;
  ASSERT_TRUE(ReadWholeFile(LogPath(), &log));
  ASSERT_EQ((log.size() - oravex::kLogHeaderSize) % oravex::kLogRecordSize, 0u);
  std::vector<std::string> by_seq(kTotal + 1);
  for (std::size_t at = oravex::kLogHeaderSize; at < log.size();
       at += oravex::kLogRecordSize) {
    oravex::LogRecord record;
    std::memcpy(&record, log.data() + at, sizeof record);
    if (record.kind !=
        static_cast<std::int32_t>(oravex::RecordKind::kPublication)) {
      continue;
    }
    ASSERT_GT(record.pub_seq, 0);
    ASSERT_LE(record.pub_seq, kTotal);
    by_seq[record.pub_seq] = LineOf(record);
  }

  for (const std::string& received : {mine, theirs}) {
    ASSERT_EQ(received.find("failed"), std::string::npos) << received;
    std::istringstream lines(received);
    std::string line;
    std::int64_t expected_seq = kPrefilled + 1;
    while (std::getline(lines, line)) {
      ASSERT_EQ(line + '\n', by_seq[expected_seq])
          << "delivered as pub_seq " << expected_seq;
      ++expected_seq;
    }
    EXPECT_EQ(expected_seq, kTotal + 1) << "every item once, in order";
  }
}

}  // namespace
}  // namespace oravex_test
