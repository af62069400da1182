// The shared region is written by other mappers too, and may be damaged or
// come from another layout: what every export makes of values that the
// library itself never leaves there.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "channel/region_layout.h"
#include "support/channel_fixture.h"
#include "support/fault_platform.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oravex::ChannelState;

constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

ChannelState& WritableRegion() {
  return *const_cast<ChannelState*>(Region());
}

Item Third() {
  Item item;
  item.subject_id = 33;
  return item;
}

// One export on a channel whose side 1 holds History(); it checks what it
// wrote to its outputs itself.
struct ExportCall {
  const char* name;
  std::function<std::int64_t()> call;
};

std::int64_t PollLeavingNothingBehind() {
  Polled polled;
  std::int32_t result = Poll(1, 1, &polled);
  if (result != 1) {
    EXPECT_EQ(polled.pub_seq, -99) << "outputs written";
    EXPECT_EQ(polled.subject_id, -99) << "outputs written";
  }
  return result;
}

std::int64_t InfoLeavingNothingBehind() {
  std::int64_t log_stamp = -99, region_stamp = -99, last_pub_seq = -99;
  std::int32_t peer_ready = -99;
  std::int32_t result =
      OX_Info(&log_stamp, &region_stamp, &last_pub_seq, &peer_ready);
  if (result != 1) {
    EXPECT_EQ(log_stamp, -99);
    EXPECT_EQ(region_stamp, -99);
    EXPECT_EQ(last_pub_seq, -99);
    EXPECT_EQ(peer_ready, -99);
  }
  return result;
}

const ExportCall kOpenSideCalls[] = {
    {"OX_Publish new item", [] { return Publish(1, 3, Third()); }},
    {"OX_Publish repeat", [] { return Publish(1, 2); }},
    {"OX_PublicationKnown", [] { return PublicationKnown(1, 2); }},
    {"OX_Poll", PollLeavingNothingBehind},
    {"OX_Ack", []() -> std::int64_t { return OX_Ack(1, 2); }},
    {"OX_Ready", []() -> std::int64_t { return OX_Ready(); }},
    {"OX_Info", InfoLeavingNothingBehind},
};

class ForgedRegionTest : public ChannelTest {
 protected:
  void TearDown() override {
    OX_Close();
    region_user_.Close();
    ChannelTest::TearDown();
  }

  // A new channel with side 1 registered, two items published and the
  // first acknowledged; side 1 stays open.
  void History() {
    OX_Close();
    region_user_.Close();
    channel_ = UniqueName("fr");
    ASSERT_EQ(Open(1), 1);
    ASSERT_EQ(Publish(1, 1), 1);
    ASSERT_EQ(Publish(1, 2), 2);
    ASSERT_EQ(OX_Ack(1, 1), 1);
  }

  // After every process has closed the channel, the log still opens and
  // holds exactly History().
  void ExpectHistoryReplays() {
    OX_Close();
    region_user_.Close();
    ASSERT_EQ(Open(1), 2);
    EXPECT_EQ(Region()->last_pub_seq, 2);
    EXPECT_EQ(Region()->acked_seq[1], 1);
    EXPECT_EQ(Region()->last_record_no, 4);
    EXPECT_EQ(Publish(1, 3, Third()), 3);
  }

  RegionUser region_user_;
};

// Only -6 to -1 are faults the channel records; any other non-zero value
// stops the channel as damage, -3, and that -3 is what is stored.
const std::int32_t kForeignFaults[] = {1, 5, 2, -8, kInt32Min, kInt32Max};

TEST_F(ForgedRegionTest, ForeignFaultValueIsRecordedAsInconsistent) {
  for (std::int32_t forged : kForeignFaults) {
    for (const ExportCall& c : kOpenSideCalls) {
      SCOPED_TRACE(std::string(c.name) + " with fault " +
                   std::to_string(forged));
      History();
      const std::int64_t size = LogSize();
      WritableRegion().fault = forged;
      EXPECT_EQ(c.call(), -3);
      EXPECT_EQ(Region()->fault, -3);
      EXPECT_EQ(c.call(), -3) << "the channel stays stopped";
      EXPECT_EQ(LogSize(), size);
    }
  }
}

TEST_F(ForgedRegionTest, ChannelFaultValueIsReportedAsStored) {
  for (std::int32_t stored = -6; stored <= -1; ++stored) {
    for (const ExportCall& c : kOpenSideCalls) {
      SCOPED_TRACE(std::string(c.name) + " with fault " +
                   std::to_string(stored));
      History();
      WritableRegion().fault = stored;
      EXPECT_EQ(c.call(), stored);
      EXPECT_EQ(Region()->fault, stored);
    }
  }
}

// OX_Init on a region that another user keeps alive with a foreign fault:
// -3, recorded, and the side is not left open.
TEST_F(ForgedRegionTest, ForeignFaultValueStopsOpeningASide) {
  for (std::int32_t forged : kForeignFaults) {
    struct Opening {
      int side;
      std::u16string identity;
    } openings[] = {{1, u"desk-1"}, {2, u"desk-2"}};
    for (const Opening& opening : openings) {
      SCOPED_TRACE("side " + std::to_string(opening.side) + " with fault " +
                   std::to_string(forged));
      History();
      ASSERT_TRUE(region_user_.Open(channel_));
      OX_Close();
      region_user_.state().fault = forged;
      EXPECT_EQ(Open(opening.side, opening.identity), -3);
      EXPECT_EQ(Region(), nullptr);
      EXPECT_EQ(region_user_.state().fault, -3);
      EXPECT_EQ(Open(opening.side, opening.identity), -3);
      EXPECT_EQ(Region(), nullptr);
    }
  }
}

// The stored answer to a repeat must lie within the stream; anything else
// is a damaged region. OX_Publish records its -3, since it would otherwise
// append on that damage; OX_PublicationKnown only answers and records
// nothing of its own.
TEST_F(ForgedRegionTest, RepeatAnswerOutsideTheStreamIsInconsistent) {
  const std::int64_t forged_seqs[] = {0, -1, 3, 1000, kInt64Max, kInt64Min};
  struct Repeat {
    const char* name;
    std::function<std::int64_t()> call;
    std::int32_t fault_after;
  } repeats[] = {
      {"OX_Publish repeat", [] { return Publish(1, 2); }, -3},
      {"OX_PublicationKnown", [] { return PublicationKnown(1, 2); }, 0},
  };
  for (std::int64_t forged : forged_seqs) {
    for (const Repeat& c : repeats) {
      SCOPED_TRACE(std::string(c.name) + " answering " +
                   std::to_string(forged));
      History();
      const std::int64_t size = LogSize();
      WritableRegion().last_publication[1].pub_seq = forged;
      EXPECT_EQ(c.call(), -3);
      EXPECT_EQ(Region()->fault, c.fault_after);
      EXPECT_EQ(LogSize(), size);
      ExpectHistoryReplays();
    }
  }
}

// Forged sequences that the library's own replay would refuse a record
// against: the append is refused with a recorded -3 before anything is
// written, and the log keeps opening.
TEST_F(ForgedRegionTest, AppendOnForgedSequencesWritesNothing) {
  struct Case {
    const char* name;
    void (*forge)(ChannelState&);
    std::function<std::int64_t()> call;
  } cases[] = {
      {"last_pub_seq ahead", [](ChannelState& s) { s.last_pub_seq += 5; },
       [] { return Publish(1, 3, Third()); }},
      {"last_pub_seq ahead with its ring slot",
       [](ChannelState& s) {
         s.last_pub_seq = 7;
         oravex::RingSlot(s, 7).pub_seq = 7;
       },
       [] { return Publish(1, 3, Third()); }},
      {"origin sequence ahead",
       [](ChannelState& s) { s.last_origin_seq[1] = 5; },
       [] { return Publish(1, 6, Third()); }},
      {"origin sequence and its last publication ahead",
       [](ChannelState& s) {
         s.last_origin_seq[1] = 5;
         s.last_publication[1].origin_seq = 5;
       },
       [] { return Publish(1, 6, Third()); }},
      {"side unregistered", [](ChannelState& s) { s.identity[1][0] = 0; },
       [] { return Publish(1, 3, Third()); }},
      {"acknowledgement below the stream",
       [](ChannelState& s) { s.acked_seq[1] = -1; },
       []() -> std::int64_t { return OX_Ack(1, 0); }},
      {"last_pub_seq ahead for an acknowledgement",
       [](ChannelState& s) {
         s.last_pub_seq = 4;
         s.last_origin_seq[2] = 2;
       },
       []() -> std::int64_t { return OX_Ack(1, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    History();
    const std::int64_t size = LogSize();
    c.forge(WritableRegion());
    EXPECT_EQ(c.call(), -3);
    EXPECT_EQ(Region()->fault, -3);
    EXPECT_EQ(LogSize(), size) << "a record was written";
    ExpectHistoryReplays();
  }
}

// Another mapper may write the region between two steps of a call, and no
// value it writes may drive the library's arithmetic out of range (the
// sanitizer suite reports overflow); the call stops the channel instead.
TEST_F(ForgedRegionTest, RegionWrittenInsideACallStopsIt) {
  struct Case {
    const char* name;
    FaultOp at;  // before the nth call of this platform operation,
    int nth;
    void (*forge)(ChannelState&);  // the region is written thus
    std::function<std::int64_t()> call;  // 1 or more when nothing is forged
  } cases[] = {
      {"log_end far below, before the replay", FaultOp::kSetFilePosition, 1,
       [](ChannelState& s) { s.log_end = kInt64Min + 1; },
       []() -> std::int64_t { return OX_Ack(1, 2); }},
      {"log_end far above, while a record is replayed", FaultOp::kReadFile, 2,
       [](ChannelState& s) { s.log_end = kInt64Max; },
       []() -> std::int64_t { return OX_Ack(1, 2); }},
      {"log_end far above, before a record is applied", FaultOp::kFlushFile,
       1, [](ChannelState& s) { s.log_end = kInt64Max; },
       [] { return Publish(1, 3, Third()); }},
      {"record count far above, before a record is applied",
       FaultOp::kFlushFile, 1,
       [](ChannelState& s) { s.last_record_no = kInt64Max; },
       [] { return Publish(1, 3, Third()); }},
  };
  for (bool forged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (forged ? "" : " (not forged)"));
      History();
      // A fifth record, acknowledging item 2, that this region has not
      // applied yet, so that the next call replays it.
      LogWriter writer;
      writer.Register(1, u"desk-1").PublishItem(1).PublishItem(1);
      writer.Ack(1, 1).Ack(1, 2);
      ASSERT_TRUE(WriteWholeFile(
          LogPath(),
          LogBytes() + writer.records().substr(4 * oravex::kLogRecordSize)));
      std::int64_t result = 0;
      int written = 0;
      {
        FaultPlatform faults;
        int seen = 0;
        faults.BeforeEachCall([&](FaultOp op) {
          if (forged && op == c.at && ++seen == c.nth) {
            c.forge(WritableRegion());
            ++written;
          }
        });
        result = c.call();
      }
      if (!forged) {
        EXPECT_GE(result, 1);
        continue;
      }
      EXPECT_EQ(written, 1);
      EXPECT_EQ(result, -3);
      EXPECT_EQ(Region()->fault, -3);
    }
  }
}

}  // namespace
}  // namespace oravex_test
