// OX_Publish and OX_PublicationKnown.
#include <gtest/gtest.h>

#include <limits>

#include "channel/side_context.h"
#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

// Every test starts with side 1 open on a channel that has no items. Tests then publish through
// the API and read the shared region directly, so both the return code and the stored state are
// checked.
class PublishTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs against a channel that
    // did not open.
    ASSERT_EQ(Open(1, u"desk"), 1);
  }
};

TEST_F(PublishTest, EachItemGetsTheNextSequence) {
  Item item;
  EXPECT_EQ(Publish(1, 1, item), 1);
  EXPECT_EQ(Publish(1, 2, item), 2);
  EXPECT_EQ(Region()->last_origin_seq[1], 2);
  EXPECT_EQ(Region()->last_pub_seq, 2);
  // The slot is the sequence modulo 16384, so item 2 sits in ring[2]. The two arrays with a
  // `last_` prefix are indexed by side instead.
  EXPECT_EQ(Region()->ring[2].pub_seq, 2);
  EXPECT_EQ(Region()->last_publication[1].origin_seq, 2);
}

// The refusal is stored in the region and sticks: origin 1 would have been right at first, but
// after the fault it gets -3 too.
TEST_F(PublishTest, FirstItemMustHaveOriginOne) {
  EXPECT_EQ(Publish(1, 2), -3);
  EXPECT_EQ(Region()->fault, -3);
  EXPECT_EQ(Publish(1, 1), -3);
}

TEST_F(PublishTest, RepeatReturnsTheStoredSequenceAndWritesNothing) {
  Item item;
  item.value1 = 0.0;
  ASSERT_EQ(Publish(1, 1, item), 1);
  ASSERT_EQ(Publish(1, 2, item), 2);
  std::int64_t size = LogSize();
  std::int64_t records = Region()->last_record_no;
  // 0.0 and -0.0 compare equal but differ in their bits, so a bytewise comparison of items would
  // fail here.
  item.value1 = -0.0;  // the two zeros are the same item
  EXPECT_EQ(Publish(1, 2, item), 2);
  EXPECT_EQ(LogSize(), size);
  EXPECT_EQ(Region()->last_record_no, records);
  EXPECT_EQ(PublicationKnown(1, 2, item), 2);
  // Origin 3 is the next one expected after 2, so the answer is 0, not yet published, rather than
  // an error.
  EXPECT_EQ(PublicationKnown(1, 3, item), 0);
}

// `name` becomes the test's suffix, so it must be unique and a valid gtest name. `change` is a
// plain function pointer, so its lambda cannot capture.
struct ChangedField {
  const char* name;
  void (*change)(Item&);
};

class ChangedRepeatTest : public PublishTest,
                          public ::testing::WithParamInterface<ChangedField> {};

TEST_P(ChangedRepeatTest, ContradictsTheRecordAndStopsTheChannel) {
  Item item;
  ASSERT_EQ(Publish(1, 1, item), 1);
  Item changed = item;
  GetParam().change(changed);
  // Asking is harmless...
  EXPECT_EQ(PublicationKnown(1, 1, changed), -3);
  EXPECT_EQ(Region()->fault, 0);
  // ...publishing it is a contradiction.
  EXPECT_EQ(Publish(1, 1, changed), -3);
  EXPECT_EQ(Region()->fault, -3);
  // Even the original item, a valid repeat a moment ago, is refused once the fault is stored.
  EXPECT_EQ(Publish(1, 1, item), -3);
}

// Each change must leave a value that differs from the default item's; otherwise the call is a
// plain repeat and returns 1.
INSTANTIATE_TEST_SUITE_P(
    Fields, ChangedRepeatTest,
    ::testing::Values(
        ChangedField{"subject", [](Item& i) { i.subject_id += 1; }},
        ChangedField{"direction", [](Item& i) { i.direction = -i.direction; }},
        ChangedField{"value1", [](Item& i) { i.value1 += 1; }},
        ChangedField{"value2", [](Item& i) { i.value2 *= 2; }},
        ChangedField{"value3", [](Item& i) { i.value3 = 1e-300; }},
        ChangedField{"value4", [](Item& i) { i.value4 += 0.5; }},
        ChangedField{"value5", [](Item& i) { i.value5 = 0; }},
        ChangedField{"value6", [](Item& i) { i.value6 = 7; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the latest origin may be repeated. With 1 and 2 published, origin 1 is refused although its
// content is unchanged, and 4 is refused because it skips 3.
TEST_F(PublishTest, OriginOutOfOrderStopsTheChannel) {
  for (std::int64_t origin : {1, 4}) {  // below L, and L + 2
    SCOPED_TRACE(origin);
    OX_Close();
    // The previous pass ends with a stored fault, so each pass needs a new channel whose sequences
    // start at 1.
    channel_ = UniqueName("ch");
    ASSERT_EQ(Open(1, u"desk"), 1);
    ASSERT_EQ(Publish(1, 1), 1);
    ASSERT_EQ(Publish(1, 2), 2);
    EXPECT_EQ(PublicationKnown(1, origin == 1 ? 1 : 4), -3);
    EXPECT_EQ(Region()->fault, 0);
    EXPECT_EQ(Publish(1, origin == 1 ? 1 : 4), -3);
    EXPECT_EQ(Region()->fault, -3);
  }
}

struct DomainCase {
  const char* name;
  std::int64_t origin_seq;
  Item item;
};

// Lets a table row build a changed item inside a single expression.
Item With(void (*change)(Item&)) {
  Item item;
  change(item);
  return item;
}

class DomainTest : public PublishTest,
                   public ::testing::WithParamInterface<DomainCase> {};

// A bad argument gets -7 and stores no fault, so unlike a -3 it does not stop the channel.
TEST_P(DomainTest, RefusedBeforeAnyTransaction) {
  EXPECT_EQ(Publish(1, GetParam().origin_seq, GetParam().item), -7);
  EXPECT_EQ(Region()->fault, 0);
  EXPECT_EQ(Region()->last_pub_seq, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DomainTest,
    ::testing::Values(
        DomainCase{"origin0", 0, Item{}},
        DomainCase{"subject0", 1, With([](Item& i) { i.subject_id = 0; })},
        DomainCase{"direction0", 1, With([](Item& i) { i.direction = 0; })},
        DomainCase{"direction2", 1, With([](Item& i) { i.direction = 2; })},
        DomainCase{"value2zero", 1, With([](Item& i) { i.value2 = 0; })},
        DomainCase{"value2minus0", 1, With([](Item& i) { i.value2 = -0.0; })},
        DomainCase{"value1tinyneg", 1, With([](Item& i) { i.value1 = -1e-300; })},
        DomainCase{"value1nan", 1, With([](Item& i) { i.value1 = kNaN; })},
        DomainCase{"value2inf", 1, With([](Item& i) { i.value2 = kInf; })},
        DomainCase{"value3neginf", 1, With([](Item& i) { i.value3 = -kInf; })},
        DomainCase{"value5nan", 1, With([](Item& i) { i.value5 = kNaN; })},
        DomainCase{"value6inf", 1, With([](Item& i) { i.value6 = kInf; })}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the refused values: -0.0 equals zero, which value1 may be, and the smallest
// subnormal is still above zero, which value2 must be.
TEST_F(PublishTest, EdgesOfTheDomainAreAccepted) {
  Item item;
  item.value1 = -0.0;
  item.value2 = kSubnormal;
  EXPECT_EQ(Publish(1, 1, item), 1);
  EXPECT_EQ(Region()->ring[1].value2, kSubnormal);
}

TEST_F(PublishTest, KnownAnswersWithoutStoringAFault) {
  Item odd;
  odd.subject_id = 0;
  odd.value3 = kNaN;
  // The item's fields are not checked when the origin is the next expected one, so subject 0 and a
  // NaN still give 0.
  EXPECT_EQ(PublicationKnown(1, 1, odd), 0);  // next expected, whatever it is
  EXPECT_EQ(PublicationKnown(1, 2), -3);
  ASSERT_EQ(Publish(1, 1), 1);
  Item nan_item;
  nan_item.value1 = kNaN;
  // NaN equals nothing, so this is a mismatch with the record, -3, and not the -7 that Publish
  // gives for a NaN.
  EXPECT_EQ(PublicationKnown(1, 1, nan_item), -3);
  EXPECT_EQ(PublicationKnown(1, 1), 1);
  EXPECT_EQ(Region()->fault, 0);
}

TEST_F(PublishTest, WrongSideIsInvalid) {
  EXPECT_EQ(Publish(2, 1), -7);
  EXPECT_EQ(PublicationKnown(2, 1), -7);
  EXPECT_EQ(Publish(0, 1), -7);
  EXPECT_EQ(PublicationKnown(1, 0), -7);
}

TEST(NoSideTest, CallsWithoutAnOpenSide) {
  // There is no fixture here, so this closes any side an earlier test in the process left open.
  OX_Close();
  EXPECT_EQ(Publish(0, 1), -1);
  EXPECT_EQ(Publish(1, 1), -7);
  EXPECT_EQ(Publish(2, 1), -7);
  for (int side : {0, 1, 2}) EXPECT_EQ(PublicationKnown(side, 1), -7);
  Polled polled;
  EXPECT_EQ(Poll(0, 0, &polled), -1);
  EXPECT_EQ(Poll(1, 0, &polled), -7);
  EXPECT_EQ(OX_Ack(0, 0), -1);
  EXPECT_EQ(OX_Ack(2, 0), -7);
  EXPECT_EQ(OX_Ready(), -1);
  std::int64_t a, b, c;
  std::int32_t d;
  EXPECT_EQ(OX_Info(&a, &b, &c, &d), -1);
  // The null pointer is reported ahead of the missing side, hence -7 and not -1.
  EXPECT_EQ(OX_Info(nullptr, &b, &c, &d), -7);
}

// The capacity rule keeps every unacknowledged item in the ring.
TEST_F(PublishTest, RingCapacityFollowsTheSlowerAcknowledgement) {
  // Each side takes a turn as the slow one, so a limit that followed only one side's
  // acknowledgement would fail a pass.
  for (int slow_side : {1, 2}) {
    SCOPED_TRACE(slow_side);
    OX_Close();
    channel_ = UniqueName("ch");
    // Both sides registered; side 1 published 16384 items; acknowledgements
    // A = 10 for the slow side and 16384 for the other.
    std::u16string dir = ChannelDir();
    (void)oravex::platform::MakeDirectory(dir.c_str(),
                                          oravex::DirectoryOwner::kHost);
    LogWriter log;
    log.Register(1, u"desk").Register(2, u"peer");
    for (int i = 0; i < 16384; ++i) log.PublishItem(1);
    // `3 - slow_side` is the other side: 1 gives 2, and 2 gives 1.
    log.Ack(slow_side, 10).Ack(3 - slow_side, 16384);
    ASSERT_TRUE(log.WriteTo(LogPath()));
    ASSERT_EQ(Open(1, u"desk"), 2);
    // Up to A + 16384 = 16394 is accepted; the next one is refused.
    for (std::int64_t origin = 16385; origin <= 16394; ++origin) {
      ASSERT_EQ(Publish(1, origin), origin);
    }
    // A repeat still succeeds on a full ring.
    EXPECT_EQ(Publish(1, 16394), 16394);
    // Item 16395 would go to slot 16395 - 16384 = 11, which still holds item 11, and the slow side
    // has acknowledged only up to 10.
    EXPECT_EQ(Publish(1, 16395), -2);
    EXPECT_EQ(Region()->fault, -2);
    // The wrap: 16384 sits in ring[0], and 16385 replaced 1 in ring[1].
    EXPECT_EQ(Region()->ring[0].pub_seq, 16384);
    EXPECT_EQ(Region()->ring[1].pub_seq, 16385);
  }
}

// Side 2's only item has sequence 1, and side 1's 16384 items take 2 to 16385. The last of them
// lands in slot 1 and overwrites side 2's item, whose separate copy must remain.
TEST_F(PublishTest, LastPublicationOutlivesItsRingSlot) {
  // The channel from SetUp is reused under the same name, so it is closed before its log is
  // written.
  OX_Close();
  std::u16string dir = ChannelDir();
  (void)oravex::platform::MakeDirectory(dir.c_str(),
                                        oravex::DirectoryOwner::kHost);
  LogWriter log;
  Item first;
  // A recognizable subject shows that the surviving copy is side 2's item and not one of side 1's.
  first.subject_id = 99;
  log.Register(1, u"desk").Register(2, u"peer").PublishItem(2, first);
  for (int i = 0; i < 16384; ++i) log.PublishItem(1);
  log.Ack(1, 16385).Ack(2, 16385);
  ASSERT_TRUE(log.WriteTo(LogPath()));
  ASSERT_EQ(Open(1, u"desk"), 2);
  EXPECT_EQ(Region()->ring[1].pub_seq, 16385);
  EXPECT_EQ(Region()->last_publication[2].pub_seq, 1);
  EXPECT_EQ(Region()->last_publication[2].subject_id, 99);
  EXPECT_EQ(Region()->last_origin_seq[2], 1);
}

}  // namespace
}  // namespace oravex_test
