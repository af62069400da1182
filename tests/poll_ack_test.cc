// OX_Poll and OX_Ack: the window of a side and its acknowledgement.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// Opens one channel as side 1, publishes items through it and checks what polling and
// acknowledging return, how far the log grows and which fault code the region keeps. Each test
// starts from the empty channel that SetUp opens. The capacity tests close it and put a prepared
// log in its place before opening again, since publishing that many records one by one is not
// their subject. A poll is given the last pub_seq already seen and yields the one after it, so the
// valid window runs from the acknowledged number to the last published one.
class PollAckTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    ASSERT_EQ(Open(1, u"desk"), 1);
  }
  void PublishItems(int count) {
    for (int i = 0; i < count; ++i) {
      // The next origin number comes from the region, so a second call continues the numbering. A
      // failed assertion here ends only this helper, not the test that called it.
      ASSERT_GT(Publish(1, Region()->last_origin_seq[1] + 1, items_[i % 2]), 0);
    }
  }
  Item items_[2] = {Item{}, Item{11, -1, 0.25, 3, 0, 1e9, 2, 0}};
};

TEST_F(PollAckTest, NewChannelHasNothingAndAckZeroWritesNothing) {
  Polled polled;
  EXPECT_EQ(Poll(1, 0, &polled), 0);
  EXPECT_EQ(polled.pub_seq, -99);
  EXPECT_EQ(polled.values[5], -99);
  std::int64_t size = LogSize();
  EXPECT_EQ(OX_Ack(1, 0), 1);
  EXPECT_EQ(LogSize(), size);
}

TEST_F(PollAckTest, DeliversTheNextItemWithAllItsValues) {
  PublishItems(2);
  Polled polled;
  ASSERT_EQ(Poll(1, 1, &polled), 1);
  const Item& item = items_[1];
  EXPECT_EQ(polled.pub_seq, 2);
  EXPECT_EQ(polled.side, 1);
  EXPECT_EQ(polled.subject_id, item.subject_id);
  EXPECT_EQ(polled.direction, item.direction);
  const double expected[6] = {item.value1, item.value2, item.value3,
                              item.value4, item.value5, item.value6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(polled.values[i], expected[i]) << i;
  // The same after-value delivers the same item, before and after an ack.
  Polled again;
  ASSERT_EQ(Poll(1, 1, &again), 1);
  EXPECT_EQ(again.pub_seq, 2);
  // Acknowledging 1 moves the lower edge of the window to 1, and an after-value equal to that edge
  // is still accepted.
  ASSERT_EQ(OX_Ack(1, 1), 1);
  ASSERT_EQ(Poll(1, 1, &again), 1);
  EXPECT_EQ(again.pub_seq, 2);
  EXPECT_EQ(Poll(1, 2, &again), 0);
}

TEST_F(PollAckTest, OptionalOutputsMayBeNullButNotTheOthers) {
  PublishItems(1);
  std::int64_t seq = 0, subject = 0;
  std::int32_t side = 0, direction = 0;
  double v[4] = {};
  // Only the last two value pointers may be null; a null fourth value or pub_seq gives -7 and
  // leaves the channel without a fault.
  EXPECT_EQ(OX_Poll(1, 0, &seq, &side, &subject, &direction, &v[0], &v[1],
                    &v[2], &v[3], nullptr, nullptr),
            1);
  EXPECT_EQ(seq, 1);
  EXPECT_EQ(v[1], items_[0].value2);
  EXPECT_EQ(OX_Poll(1, 0, &seq, &side, &subject, &direction, &v[0], &v[1],
                    &v[2], nullptr, nullptr, nullptr),
            -7);
  EXPECT_EQ(OX_Poll(1, 0, nullptr, &side, &subject, &direction, &v[0], &v[1],
                    &v[2], &v[3], nullptr, nullptr),
            -7);
  EXPECT_EQ(Region()->fault, 0);
}

struct WindowCase {
  const char* name;
  std::int64_t acked;  // acknowledged before the poll; 5 items published
  std::int64_t after;
  std::int32_t expected;
  std::int32_t fault;
};

class PollWindowTest : public PollAckTest,
                       public ::testing::WithParamInterface<WindowCase> {};

TEST_P(PollWindowTest, PollsInsideTheWindowOnly) {
  const WindowCase& c = GetParam();
  // The last pub_seq is 7, so with 5 acknowledged, after 5 yields item 6 while after 4 lies below
  // the window. After 7 has nothing newer and returns 0, but 8 is a fault. A negative value is
  // only a bad argument: -7, with no fault stored.
  PublishItems(7);
  ASSERT_EQ(OX_Ack(1, c.acked), 1);
  Polled polled;
  EXPECT_EQ(Poll(1, c.after, &polled), c.expected);
  if (c.expected == 1) {
    EXPECT_EQ(polled.pub_seq, c.after + 1);
  }
  EXPECT_EQ(Region()->fault, c.fault);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PollWindowTest,
    ::testing::Values(WindowCase{"atAck", 5, 5, 1, 0},
                      WindowCase{"belowAck", 5, 4, -3, -3},
                      WindowCase{"atLast", 0, 7, 0, 0},
                      WindowCase{"pastLast", 0, 8, -3, -3},
                      WindowCase{"negative", 0, -1, -7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Publishing never lets these happen; only a damaged log or region does.
TEST_F(PollAckTest, ReaderTooFarBehindIsACapacityFault) {
  OX_Close();
  (void)oravex::platform::MakeDirectory(ChannelDir().c_str(),
                                        oravex::DirectoryOwner::kHost);
  LogWriter log;
  log.Register(1, u"desk");
  // With 16386 items, after 2 lags by 16384 and is served; after 1 lags by 16385, one too many.
  for (int i = 0; i < 16386; ++i) log.PublishItem(1);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  ASSERT_EQ(Open(1, u"desk"), 2);
  Polled polled;
  EXPECT_EQ(Poll(1, 2, &polled), 1);  // a lag of 16384 is still served
  EXPECT_EQ(Poll(1, 1, &polled), -2);
  EXPECT_EQ(Region()->fault, -2);
}

TEST_F(PollAckTest, RingSlotWithoutTheExpectedItemIsInconsistent) {
  PublishItems(3);
  // A poll after 1 looks for pub_seq 2 in slot 2, and the zero no longer matches it.
  const_cast<oravex::ChannelState*>(Region())->ring[2].pub_seq = 0;
  Polled polled;
  EXPECT_EQ(Poll(1, 1, &polled), -3);
  EXPECT_EQ(polled.pub_seq, -99);
  EXPECT_EQ(Region()->fault, -3);
}

TEST_F(PollAckTest, AcknowledgementMovesForwardOnly) {
  PublishItems(4);
  std::int64_t size = LogSize();
  ASSERT_EQ(OX_Ack(1, 4), 1);
  EXPECT_EQ(LogSize(), size + oravex::kLogRecordSize);
  EXPECT_EQ(Region()->acked_seq[1], 4);
  EXPECT_EQ(OX_Ack(1, 4), 1);  // already there: nothing written
  EXPECT_EQ(LogSize(), size + oravex::kLogRecordSize);
  EXPECT_EQ(OX_Ack(2, 4), -7);
  EXPECT_EQ(Region()->fault, 0);
}

TEST_F(PollAckTest, AcknowledgementOutsideTheWindowStopsTheChannel) {
  // With 4 published and 2 acknowledged, 5 is past the end and 1 goes backwards. Unlike in a poll,
  // -1 here also stops the channel.
  for (std::int64_t seq : {std::int64_t{5}, std::int64_t{1}, std::int64_t{-1}}) {
    SCOPED_TRACE(seq);
    OX_Close();
    // The fault stays with the channel, so each pass needs a new one.
    channel_ = UniqueName("ch");
    ASSERT_EQ(Open(1, u"desk"), 1);
    PublishItems(4);
    ASSERT_EQ(OX_Ack(1, 2), 1);
    EXPECT_EQ(OX_Ack(1, seq), -3);
    EXPECT_EQ(Region()->fault, -3);
    Polled polled;
    // After 2 would be inside the window, so this -3 comes from the stored fault.
    EXPECT_EQ(Poll(1, 2, &polled), -3);
  }
}

TEST_F(PollAckTest, FullLogRefusesAMovingAcknowledgement) {
  OX_Close();
  (void)oravex::platform::MakeDirectory(ChannelDir().c_str(),
                                        oravex::DirectoryOwner::kHost);
  LogWriter log;
  log.Register(1, u"desk").PublishItem(1).PublishItem(1);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  ASSERT_TRUE(log.FillWithAcks(LogPath(), 1, oravex::kMaxLogRecords));
  ASSERT_EQ(Open(1, u"desk"), 2);
  // The position is already 0, so no record is needed and the full log doesn't matter; moving to 1
  // needs one.
  EXPECT_EQ(OX_Ack(1, 0), 1);
  EXPECT_EQ(OX_Ack(1, 1), -2);
  EXPECT_EQ(Region()->fault, -2);
  EXPECT_EQ(LogSize(), oravex::kMaxLogSize);
}

}  // namespace
}  // namespace oravex_test
