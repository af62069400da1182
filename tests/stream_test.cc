// The merged stream between two processes.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// args: base channel side identity origin_seq: publishes one item.
OX_CHILD_ROLE(publish_once) {
  int side = std::stoi(args[2]);
  std::int32_t opened =
      OX_Init(Ox(FromUtf8String(args[1])).c_str(), side,
              Ox(FromUtf8String(args[3])).c_str(),
              Ox(FromUtf8String(args[0])).c_str());
  std::int64_t result = opened < 0 ? opened : Publish(side, std::stoll(args[4]));
  OX_Close();
  return ExitCodeOf(result);
}

TEST_F(ChannelTest, SidesPublishingInTurnShareOneSequence) {
  ASSERT_EQ(Open(1, u"desk"), 1);
  for (std::int64_t round = 1; round <= 3; ++round) {
    EXPECT_EQ(Publish(1, round), 2 * round - 1);
    Child child = SpawnChild("publish_once", {ToUtf8String(base_), ToUtf8String(channel_),
                                              "2", "peer", std::to_string(round)});
    EXPECT_EQ(ResultOf(WaitChild(child)), 2 * round);
  }
  Polled polled;
  for (std::int64_t seq = 1; seq <= 6; ++seq) {
    ASSERT_EQ(Poll(1, seq - 1, &polled), 1);
    EXPECT_EQ(polled.side, seq % 2 == 1 ? 1 : 2);
  }
}

constexpr std::int64_t kPrefilled = 16000;  // the live items cross the wrap
constexpr std::int64_t kLiveItemsPerSide = 1200;

// One side of the two-process run: publishes its items while polling and
// acknowledging the merged stream, until it has seen every item of both
// sides. Returns what it received, one "pub_seq side subject" per item.
std::string RunSide(int side) {
  std::ostringstream received;
  std::int64_t after = kPrefilled;
  std::int64_t origin = kPrefilled / 2;  // the fixture split items evenly
  std::int64_t published = 0;
  const std::int64_t total = kPrefilled + 2 * kLiveItemsPerSide;
  while (after < total) {
    if (published < kLiveItemsPerSide) {
      Item item;
      item.subject_id = side * 1000000 + origin + 1;
      std::int64_t seq = Publish(side, origin + 1, item);
      if (seq > 0) {
        ++origin;
        ++published;
      } else if (seq != -4) {
        return "publish failed " + std::to_string(seq);
      }
    }
    Polled polled;
    std::int32_t got;
    while ((got = Poll(side, after, &polled)) == 1) {
      received << polled.pub_seq << ' ' << polled.side << ' ' << polled.subject_id << '\n';
      after = polled.pub_seq;
    }
    if (got < 0 && got != -4) return "poll failed " + std::to_string(got);
    if (after % 50 == 0 || after == total) {
      std::int32_t acked = OX_Ack(side, after);
      if (acked < 0 && acked != -4) return "ack failed " + std::to_string(acked);
    }
  }
  return received.str();
}

// args: base channel out-path
OX_CHILD_ROLE(stream_side_two) {
  if (OX_Init(Ox(FromUtf8String(args[1])).c_str(), 2, Ox("peer").c_str(),
              Ox(FromUtf8String(args[0])).c_str()) != 2) {
    return 3;
  }
  std::string received = RunSide(2);
  OX_Close();
  return WriteWholeFile(FromUtf8String(args[2]), received) ? 0 : 4;
}

TEST_F(ChannelTest, BothSidesReceiveTheWholeStreamInOrderOnce) {
  (void)oravex::platform::MakeDirectory(ChannelDir().c_str(),
                                        oravex::DirectoryOwner::kHost);
  LogWriter log;
  log.Register(1, u"desk").Register(2, u"peer");
  for (std::int64_t i = 0; i < kPrefilled; ++i) log.PublishItem(i % 2 == 0 ? 1 : 2);
  log.Ack(1, kPrefilled).Ack(2, kPrefilled);
  ASSERT_TRUE(log.WriteTo(LogPath()));

  ASSERT_EQ(Open(1, u"desk"), 2);
  std::u16string out = base_ + oravex::kPathSeparator + u"side2.out";
  Child child = SpawnChild("stream_side_two",
                           {ToUtf8String(base_), ToUtf8String(channel_), ToUtf8String(out)});
  std::string mine = RunSide(1);
  ASSERT_EQ(WaitChild(child), 0);
  std::string theirs;
  ASSERT_TRUE(ReadWholeFile(out, &theirs));
  EXPECT_EQ(mine, theirs);

  // Every pub_seq once and in order; each side's items in its own order.
  std::istringstream lines(mine);
  std::int64_t seq, subject, expected_seq = kPrefilled + 1;
  int side;
  std::int64_t next_origin[3] = {0, kPrefilled / 2 + 1, kPrefilled / 2 + 1};
  while (lines >> seq >> side >> subject) {
    ASSERT_EQ(seq, expected_seq++);
    ASSERT_EQ(subject, side * 1000000 + next_origin[side]++);
  }
  EXPECT_EQ(expected_seq, kPrefilled + 2 * kLiveItemsPerSide + 1);
  EXPECT_EQ(next_origin[1] - 1, kPrefilled / 2 + kLiveItemsPerSide);
  EXPECT_GT(Region()->ring[0].pub_seq, kPrefilled);  // the ring wrapped
}

}  // namespace
}  // namespace oravex_test
