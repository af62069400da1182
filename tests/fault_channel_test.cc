// Every platform call on the path of every channel export, made to fail in
// turn, once and persistently: the result code, the recorded fault, and what
// the next open replays once every process has closed the channel.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "channel/region_layout.h"
#include "platform/platform.h"
#include "support/channel_fixture.h"
#include "support/fault_platform.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using oravex::ChannelState;
using oravex::PlatformStatus;

// What the log holds, as a rebuilt region shows it.
struct Snapshot {
  std::int64_t records, pub_seq, acked1, acked2, origin1;
  bool registered1, registered2;
  bool operator==(const Snapshot& o) const {
    return records == o.records && pub_seq == o.pub_seq &&
           acked1 == o.acked1 && acked2 == o.acked2 && origin1 == o.origin1 &&
           registered1 == o.registered1 && registered2 == o.registered2;
  }
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << "{records " << s.records << ", pub_seq " << s.pub_seq
             << ", acked " << s.acked1 << "/" << s.acked2 << ", origin1 "
             << s.origin1 << ", registered " << s.registered1 << "/"
             << s.registered2 << "}";
}

Snapshot SnapshotOf(const ChannelState& s) {
  return {s.last_record_no,   s.last_pub_seq,     s.acked_seq[1],
          s.acked_seq[2],     s.last_origin_seq[1], s.identity[1][0] != 0,
          s.identity[2][0] != 0};
}

// How the next open, after every process closed, finds the log.
enum class Replay {
  kAsBefore,         // the failed call left nothing behind
  kApplied,          // its whole record is in the log and is replayed
};

struct Expect {
  std::int64_t result;
  std::int32_t fault;
  Replay replay;
};

struct Override {
  FaultOp op;
  FaultKind kind;
  int nth;  // 0: every call of op; kLastCall: its last on the path
  Expect expect;
};

// The last call of an operation on the export's path, whichever number it
// has: the log is opened by taking back its suspended handle where the
// platform keeps one, by open_file elsewhere.
constexpr int kLastCall = -1;

struct Fault {
  FaultOp op;
  FaultKind kind;
};

// Every fault tried on every export; only operations that the export's
// path calls are tried.
constexpr Fault kFaults[] = {
    {FaultOp::kMakeDirectory, FaultKind::kFail},
    {FaultOp::kOpenFile, FaultKind::kFail},
    {FaultOp::kResumeFile, FaultKind::kFail},
    {FaultOp::kGetFileSize, FaultKind::kFail},
    {FaultOp::kSetFilePosition, FaultKind::kFail},
    {FaultOp::kReadFile, FaultKind::kFail},
    {FaultOp::kWriteFile, FaultKind::kFail},
    {FaultOp::kWriteFile, FaultKind::kShortWrite},
    {FaultOp::kWriteFile, FaultKind::kTornWrite},
    {FaultOp::kFlushFile, FaultKind::kFail},
    {FaultOp::kReserveFileSpace, FaultKind::kFail},
    {FaultOp::kCreateTemporaryFile, FaultKind::kFail},
    {FaultOp::kPlaceFile, FaultKind::kFail},
    {FaultOp::kCreateNamedMutex, FaultKind::kFail},
    {FaultOp::kWaitMutex, FaultKind::kTimedOut},
    {FaultOp::kWaitMutex, FaultKind::kAbandoned},
    {FaultOp::kCreateSharedRegion, FaultKind::kFail},
    {FaultOp::kMapSharedRegion, FaultKind::kFail},
    {FaultOp::kCheckSharedRegion, FaultKind::kFail},
};

// The transaction's failures, the same for every export: everything met
// with the mutex held is recorded; a mutex not obtained is not.
Expect TransactionExpect(FaultOp op, FaultKind kind) {
  switch (op) {
    case FaultOp::kReadFile:
      return {-3, -3, Replay::kAsBefore};  // a failed read is an inconsistency
    case FaultOp::kWriteFile:
      // Whatever part of the record a write left is taken back at once.
      return {-1, -1, Replay::kAsBefore};
    case FaultOp::kFlushFile:
      return {-1, -1, Replay::kApplied};  // the whole record is in the file
    case FaultOp::kWaitMutex:
      return {-4, kind == FaultKind::kAbandoned ? -4 : 0, Replay::kAsBefore};
    case FaultOp::kCheckSharedRegion:
      // A region cut short cannot take the fault, nor is the mutex taken.
      return {-1, 0, Replay::kAsBefore};
    default:
      return {-1, -1, Replay::kAsBefore};
  }
}

struct ExportCase {
  const char* name;
  // Puts the channel into the state before the call; leaves side 1 open
  // unless the call is an OX_Init.
  std::function<void(class ChannelFaultTest&)> prepare;
  std::function<std::int64_t(class ChannelFaultTest&)> call;
  std::vector<Override> overrides;
  // The prepared log holds a record that the region has not applied, so
  // every reopen replays it, whatever the call did.
  bool log_ahead = false;
  // The fewest faults that the call's path gives to try: a delivering poll
  // served from the region makes one platform call, every other path ten
  // or more.
  int least_tried = 10;
};

class ChannelFaultTest : public ChannelTest {
 public:
  // The cases' steps use these.
  using ChannelTest::ChannelDir;
  using ChannelTest::LogPath;
  using ChannelTest::Open;

 protected:
  // Each run takes a fresh base; the fixture's own one is removed with them.
  void SetUp() override {
    ChannelTest::SetUp();
    bases_.push_back(base_);
  }
  void TearDown() override {
    OX_Close();
    observer_.Close();
    for (const std::u16string& base : bases_) RemoveTree(base);
    ChannelTest::TearDown();
  }

  // A fresh channel under a fresh directory for each run.
  void Fresh() {
    OX_Close();
    observer_.Close();
    base_ = MakeTempDir();
    bases_.push_back(base_);
    channel_ = UniqueName("cf");
    ASSERT_TRUE(observer_.Open(channel_));
  }


 public:
  // Side 1 registered, two items published, the first acknowledged.
  void History() {
    ASSERT_EQ(Open(1), 1);
    ASSERT_EQ(Publish(1, 1), 1);
    ASSERT_EQ(Publish(1, 2), 2);
    ASSERT_EQ(OX_Ack(1, 1), 1);
  }


 protected:
  // Closes every user of the region, reopens side 1 and returns what the
  // rebuilt region holds.
  Snapshot Reopen(std::int32_t* init) {
    OX_Close();
    observer_.Close();
    *init = Open(1);
    Snapshot snapshot{};
    if (*init > 0) snapshot = SnapshotOf(*Region());
    OX_Close();
    return snapshot;
  }

  void RunExport(const ExportCase& c);

  // Keeps the region (and its fault) alive across a failing OX_Init;
  // closing it is the test's "every process has closed".
  RegionUser observer_;
  std::vector<std::u16string> bases_;
};

void ChannelFaultTest::RunExport(const ExportCase& c) {
  // A run without faults: the calls on the path and the state it leaves.
  int calls[static_cast<int>(FaultOp::kCount)] = {};
  std::int64_t reference_result = 0;
  Snapshot before{}, applied{};
  {
    Fresh();
    c.prepare(*this);
    before = SnapshotOf(observer_.state());
    FaultPlatform faults;
    reference_result = c.call(*this);
    for (int op = 0; op < static_cast<int>(FaultOp::kCount); ++op) {
      calls[op] = faults.Calls(static_cast<FaultOp>(op));
    }
    applied = SnapshotOf(observer_.state());
  }
  ASSERT_GT(reference_result, 0) << c.name;

  int tried = 0;
  for (const Fault& fault : kFaults) {
    int on_path = calls[static_cast<int>(fault.op)];
    for (int nth = 1; nth <= on_path; ++nth) {
      for (bool persistent : {false, true}) {
        Expect want = TransactionExpect(fault.op, fault.kind);
        for (const Override& o : c.overrides) {
          if (o.op == fault.op && o.kind == fault.kind &&
              (o.nth == 0 || o.nth == nth ||
               (o.nth == kLastCall && nth == on_path))) {
            want = o.expect;
          }
        }
        SCOPED_TRACE(std::string(c.name) + ": " + FaultOpName(fault.op) +
                     " call " + std::to_string(nth) + " kind " +
                     std::to_string(static_cast<int>(fault.kind)) +
                     (persistent ? " persistent" : " once"));
        Fresh();
        c.prepare(*this);
        const std::int64_t log_before = LogSize();  // -1: no log yet
        const std::int64_t size_before = log_before < 0 ? 0 : log_before;
        std::int64_t result = 0;
        {
          FaultPlatform faults;
          faults.Arm(fault.op, nth, fault.kind, persistent);
          result = c.call(*this);
          EXPECT_GE(faults.Fired(), 1);
        }
        ++tried;
        EXPECT_EQ(result, want.result);
        EXPECT_EQ(observer_.state().fault, want.fault);
        if (want.fault != 0 && Region() != nullptr) {
          // Sticky: the next call meets the same code.
          std::int64_t a, b, d;
          std::int32_t ready;
          EXPECT_EQ(OX_Info(&a, &b, &d, &ready), want.fault);
        }

        // Nothing to mend: the log as it was, or a whole one, as long as
        // before unless it holds the failed call's whole record.
        const std::int64_t size_after = LogSize();
        EXPECT_TRUE(size_after == log_before ||
                    (size_after >= oravex::kLogHeaderSize &&
                     (size_after - oravex::kLogHeaderSize) %
                             oravex::kLogRecordSize ==
                         0))
            << "log of " << size_after << " bytes";
        if (size_before > 0 && want.replay == Replay::kAsBefore) {
          EXPECT_EQ(size_after, size_before);
        }

        std::int32_t init = 0;
        Snapshot after = Reopen(&init);
        Snapshot expected =
            want.replay == Replay::kApplied || c.log_ahead ? applied : before;
        // A channel whose side 1 never got registered registers it now.
        if (!expected.registered1) expected = applied;
        EXPECT_EQ(init, before.registered1 || want.replay == Replay::kApplied
                            ? 2
                            : 1);
        EXPECT_EQ(after, expected);
      }
    }
  }
  EXPECT_GE(tried, c.least_tried) << c.name;
}

Item Third() {
  Item item;
  item.subject_id = 33;
  return item;
}

// Before it holds the mutex OX_Init records nothing, whatever fails: the
// directories, the lease (the first open), the mutex or the mapping.
std::vector<Override> InitBeforeTheMutex(std::vector<Override> more = {}) {
  std::vector<Override> overrides = {
      {FaultOp::kMakeDirectory,
       FaultKind::kFail,
       0,
       {-1, 0, Replay::kAsBefore}},
      {FaultOp::kOpenFile, FaultKind::kFail, 1, {-5, 0, Replay::kAsBefore}},
      {FaultOp::kCreateNamedMutex,
       FaultKind::kFail,
       0,
       {-4, 0, Replay::kAsBefore}},
      {FaultOp::kCreateSharedRegion,
       FaultKind::kFail,
       0,
       {-1, 0, Replay::kAsBefore}},
      {FaultOp::kMapSharedRegion,
       FaultKind::kFail,
       0,
       {-1, 0, Replay::kAsBefore}},
  };
  overrides.insert(overrides.end(), more.begin(), more.end());
  return overrides;
}

TEST_F(ChannelFaultTest, InitReattach) {
  RunExport({"OX_Init re-attach",
             [](ChannelFaultTest& t) {
               t.History();
               OX_Close();
             },
             [](ChannelFaultTest& t) -> std::int64_t { return t.Open(1); },
             InitBeforeTheMutex()});
}

TEST_F(ChannelFaultTest, InitRegister) {
  RunExport({"OX_Init register",
             [](ChannelFaultTest& t) {
               t.History();
               OX_Close();
             },
             [](ChannelFaultTest& t) -> std::int64_t {
               std::int32_t result = t.Open(2, u"desk-2");
               OX_Close();
               return result;
             },
             InitBeforeTheMutex()});
}

TEST_F(ChannelFaultTest, InitNewChannel) {
  RunExport({"OX_Init new channel", [](ChannelFaultTest&) {},
             [](ChannelFaultTest& t) -> std::int64_t { return t.Open(1); },
             InitBeforeTheMutex({
                 // The header's flush: the header is in the file, and the
                 // log is new but valid.
                 {FaultOp::kFlushFile, FaultKind::kFail, 1,
                  {-1, -1, Replay::kAsBefore}},
             })});
}

// An empty events.wal that another program made: a new region gives it its
// header in place, whole or not at all.
TEST_F(ChannelFaultTest, InitOnAnEmptyLog) {
  RunExport({"OX_Init on an empty log",
             [](ChannelFaultTest& t) {
               ASSERT_EQ(
                   oravex::platform::MakeDirectory(
                       t.ChannelDir().c_str(), oravex::DirectoryOwner::kHost),
                   PlatformStatus::kOk);
               ASSERT_TRUE(WriteWholeFile(t.LogPath(), ""));
             },
             [](ChannelFaultTest& t) -> std::int64_t { return t.Open(1); },
             InitBeforeTheMutex({
                 // The header's flush: the header is in the file.
                 {FaultOp::kFlushFile,
                  FaultKind::kFail,
                  1,
                  {-1, -1, Replay::kAsBefore}},
             })});
}

TEST_F(ChannelFaultTest, Publish) {
  RunExport({"OX_Publish", [](ChannelFaultTest& t) { t.History(); },
             [](ChannelFaultTest&) { return Publish(1, 3, Third()); },
             {}});
}

TEST_F(ChannelFaultTest, PublicationKnown) {
  RunExport({"OX_PublicationKnown", [](ChannelFaultTest& t) { t.History(); },
             [](ChannelFaultTest&) { return PublicationKnown(1, 2); },
             {}});
}

// Served from the region: its one check of the region's bytes is all that
// can fail.
TEST_F(ChannelFaultTest, Poll) {
  RunExport({"OX_Poll", [](ChannelFaultTest& t) { t.History(); },
             [](ChannelFaultTest&) -> std::int64_t {
               Polled polled;
               return Poll(1, 1, &polled);
             },
             {},
             false,
             2});
}

// A publication that the log holds and the region has not applied yet: the
// poll takes the mutex, replays it and delivers it.
TEST_F(ChannelFaultTest, PollCatchingUp) {
  RunExport({"OX_Poll catching up",
             [](ChannelFaultTest& t) {
               t.History();
               LogWriter writer;
               writer.Register(1, u"desk-1").PublishItem(1).PublishItem(1);
               writer.Ack(1, 1).PublishItem(1, Third());
               std::string log;
               ASSERT_TRUE(ReadWholeFile(t.LogPath(), &log));
               ASSERT_EQ(log.size() + oravex::kLogRecordSize,
                         writer.bytes().size());
               log += writer.bytes().substr(log.size());
               ASSERT_TRUE(WriteWholeFile(t.LogPath(), log));
             },
             [](ChannelFaultTest&) -> std::int64_t {
               Polled polled;
               const std::int32_t result = Poll(1, 2, &polled);
               EXPECT_TRUE(result != 1 || polled.subject_id == 33);
               return result;
             },
             {},
             true});
}

TEST_F(ChannelFaultTest, Ack) {
  RunExport({"OX_Ack", [](ChannelFaultTest& t) { t.History(); },
             [](ChannelFaultTest&) -> std::int64_t { return OX_Ack(1, 2); },
             {}});
}

TEST_F(ChannelFaultTest, Ready) {
  RunExport({"OX_Ready", [](ChannelFaultTest& t) { t.History(); },
             [](ChannelFaultTest&) -> std::int64_t { return OX_Ready(); },
             {
                 // The ready marker cannot be taken: busy, and recorded.
                 {FaultOp::kOpenFile, FaultKind::kFail, kLastCall,
                  {-5, -5, Replay::kAsBefore}},
             }});
}

TEST_F(ChannelFaultTest, Info) {
  RunExport({"OX_Info", [](ChannelFaultTest& t) { t.History(); },
             [](ChannelFaultTest&) -> std::int64_t {
               std::int64_t a, b, c;
               std::int32_t ready;
               return OX_Info(&a, &b, &c, &ready);
             },
             {
                 // A probe that fails otherwise than by a sharing
                 // violation only means "not ready".
                 {FaultOp::kOpenFile, FaultKind::kFail, kLastCall,
                  {1, 0, Replay::kAsBefore}},
             }});
}

}  // namespace
}  // namespace oravex_test
