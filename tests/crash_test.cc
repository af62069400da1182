// Real processes killed at random moments (SIGKILL, TerminateProcess) while
// they publish and acknowledge, or reserve magic numbers. Whatever a child
// reported as done before it died must be in the log, the stream has no
// duplicate and no gap, and the channel reopens with a clean replay.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "channel/side_context.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "support/channel_fixture.h"
#include "support/child_role.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds of one run: whichever comes first.
constexpr int kMaxKills = 150;
constexpr auto kMaxRun = std::chrono::seconds(40);

// Appends a line, through a file opened per line, so that the line is in
// the file before the next call starts.
bool AppendLine(const std::u16string& path, const std::string& line) {
  oravex::UniqueFile file;
  bool created = false;
  std::int64_t size = 0;
  std::uint32_t written = 0;
  std::string text = line + "\n";
  return oravex::platform::OpenFile(path.c_str(), oravex::FilePurpose::kLog,
                                    oravex::FileDisposition::kOpenAlways,
                                    file.out(),
                                    &created) == oravex::PlatformStatus::kOk &&
         oravex::platform::GetFileSize(file.get(), &size) ==
             oravex::PlatformStatus::kOk &&
         oravex::platform::SetFilePosition(file.get(), size) ==
             oravex::PlatformStatus::kOk &&
         oravex::platform::WriteFile(file.get(), text.data(),
                                     static_cast<std::uint32_t>(text.size()),
                                     &written) == oravex::PlatformStatus::kOk &&
         written == text.size();
}

// Only whole lines count: the child may die in the middle of one.
std::vector<std::string> ReportLines(const std::u16string& path) {
  std::string bytes;
  std::vector<std::string> lines;
  if (!ReadWholeFile(path, &bytes)) return lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(bytes.substr(start, end - start));
  }
  return lines;
}

Item ItemFor(std::int64_t origin_seq) {
  Item item;
  item.subject_id = origin_seq;
  item.value1 = static_cast<double>(origin_seq) / 4;
  return item;
}

// args: base channel report. Publishes and acknowledges side 1's items
// until killed; reports "P origin pub_seq" and "A seq" after each success.
OX_CHILD_ROLE(crash_publisher) {
  std::u16string report = FromUtf8String(args[2]);
  std::int32_t opened = OX_Init(Ox(FromUtf8String(args[1])).c_str(), 1,
                                Ox(u"crash-desk").c_str(),
                                Ox(FromUtf8String(args[0])).c_str());
  if (opened < 0) return ExitCodeOf(opened);
  std::int64_t origin = Region()->last_origin_seq[1];
  // A host that restarts resends its last item: it must not be doubled.
  if (origin > 0) {
    std::int64_t again = Publish(1, origin, ItemFor(origin));
    if (again != Region()->last_publication[1].pub_seq) return 3;
  }
  AppendLine(report, "S");
  for (;;) {
    ++origin;
    std::int64_t pub_seq = Publish(1, origin, ItemFor(origin));
    if (pub_seq <= 0) return ExitCodeOf(pub_seq);
    AppendLine(report, "P " + std::to_string(origin) + " " +
                           std::to_string(pub_seq));
    std::int32_t acked = OX_Ack(1, pub_seq);
    if (acked != 1) return ExitCodeOf(acked);
    AppendLine(report, "A " + std::to_string(pub_seq));
  }
}

// args: base report account. Reserves keys 1, 2, ... until killed; reports
// "M key magic" after each success.
OX_CHILD_ROLE(crash_reserver) {
  std::u16string base = FromUtf8String(args[0]);
  std::u16string report = FromUtf8String(args[1]);
  std::u16string account = FromUtf8String(args[2]);
  std::int64_t key = 0;
  for (const std::string& line : ReportLines(report)) {
    std::istringstream in(line);
    std::string tag;
    std::int64_t k = 0;
    if (in >> tag >> k && tag == "M" && k > key) key = k;
  }
  AppendLine(report, "S");
  for (;;) {
    ++key;
    std::int32_t magic = OX_MagicReservation(
        Ox(account).c_str(), Ox("crash-key").c_str(), key,
        static_cast<std::int32_t>(key % 50 + 1), Ox(base).c_str(), 1);
    if (magic <= 0) return ExitCodeOf(magic);
    AppendLine(report, "M " + std::to_string(key) + " " + std::to_string(magic));
  }
}

// Waits until the child has reported its start and one line of progress, so
// that every kill lands in its loop, not in its start-up.
bool WaitForProgress(const std::u16string& report, std::size_t seen) {
  for (int waited = 0; waited < 20000; waited += 2) {
    if (ReportLines(report).size() > seen + 1) return true;
    SleepMs(2);
  }
  return false;
}

class CrashTest : public ChannelTest {};

TEST_F(CrashTest, KilledPublisherLosesNothingThatItReported) {
  std::u16string report = base_ + oravex::kPathSeparator + u"report.txt";
  ASSERT_EQ(Open(2, u"crash-peer"), 1);
  std::mt19937 random(ProcessId());
  std::map<std::int64_t, std::int64_t> origin_of;  // pub_seq -> origin_seq
  std::int64_t polled = 0;
  int kills = 0, abandoned = 0, torn = 0;
  const auto start = Clock::now();
  while (kills < kMaxKills && Clock::now() - start < kMaxRun) {
    std::size_t seen = ReportLines(report).size();
    Child child = SpawnChild("crash_publisher",
                             {ToUtf8String(base_), ToUtf8String(channel_),
                              ToUtf8String(report)});
    ASSERT_TRUE(WaitForProgress(report, seen)) << "child made no progress";
    SleepMs(random() % 15);
    KillChild(child);
    ++kills;

    // The peer's next call: abandoned, and then the channel stops with -4,
    // or the child died between calls and nothing is disturbed.
    std::int64_t a, b, c;
    std::int32_t ready;
    std::int32_t info = OX_Info(&a, &b, &c, &ready);
    if (info == -4) {
      ++abandoned;
      ASSERT_EQ(Region()->fault, -4);
      ASSERT_EQ(OX_Info(&a, &b, &c, &ready), -4) << "the stop is sticky";
    } else {
      ASSERT_EQ(info, 1);
      ASSERT_EQ(Region()->fault, 0);
    }

    // Every process closed: the region is rebuilt from the log.
    OX_Close();
    std::int32_t reopened = Open(2, u"crash-peer");
    if (reopened == -3) {
      // Killed inside its write: a torn record, refused until the tail is
      // cut off outside the library. It held nothing the child reported.
      std::int64_t size = LogSize();
      ASSERT_NE((size - 24) % 2152, 0) << "only a torn tail may refuse";
      std::string bytes = LogBytes();
      ASSERT_TRUE(WriteWholeFile(LogPath(), bytes.substr(0, size - (size - 24) % 2152)));
      ++torn;
      reopened = Open(2, u"crash-peer");
    }
    ASSERT_EQ(reopened, 2);
    const oravex::ChannelState& state = *Region();
    ASSERT_EQ(state.fault, 0);
    ASSERT_EQ(state.last_pub_seq, state.last_origin_seq[1]);

    // The stream from where this side stands: in order, no gap, side 1's
    // items one origin after the other.
    Polled p;
    std::int32_t got;
    while ((got = Poll(2, polled, &p)) == 1) {
      ASSERT_EQ(p.pub_seq, polled + 1);
      ASSERT_EQ(p.side, 1);
      ASSERT_EQ(p.subject_id, p.pub_seq) << "duplicate or gap";
      origin_of[p.pub_seq] = p.subject_id;
      polled = p.pub_seq;
    }
    ASSERT_EQ(got, 0);
    ASSERT_EQ(polled, state.last_pub_seq);
    ASSERT_EQ(OX_Ack(2, polled), 1);

    // Everything the child reported is there.
    std::int64_t reported_ack = 0;
    for (const std::string& line : ReportLines(report)) {
      std::istringstream in(line);
      std::string tag;
      in >> tag;
      if (tag == "P") {
        std::int64_t origin = 0, pub_seq = 0;
        in >> origin >> pub_seq;
        ASSERT_EQ(origin_of.count(pub_seq), 1u) << line;
        ASSERT_EQ(origin_of[pub_seq], origin) << line;
      } else if (tag == "A") {
        in >> reported_ack;
      }
    }
    ASSERT_GE(state.acked_seq[1], reported_ack);
  }
  EXPECT_LT(torn, kills);
  if (kills >= 30) {
    // The mutex is held for most of each call, so some kills land there.
    EXPECT_GT(abandoned, 0);
  }
}

TEST(CrashReservationTest, KilledReserverLosesNoReportedNumber) {
  std::u16string base = MakeTempDir();
  std::u16string report = base + oravex::kPathSeparator + u"report.txt";
  // Its mutex is named by the account across the machine.
  const std::u16string account = UniqueAccount();
  oravex::Digest account_hash;
  ASSERT_TRUE(oravex::HashText(account, &account_hash));
  const std::u16string log = base + oravex::kPathSeparator +
                             u"MagicReservations" + oravex::kPathSeparator +
                             oravex::ToLowerHex(account_hash) + u".wal";
  std::mt19937 random(ProcessId());
  int kills = 0, torn = 0;
  const auto start = Clock::now();
  while (kills < kMaxKills && Clock::now() - start < kMaxRun) {
    std::size_t seen = ReportLines(report).size();
    Child child = SpawnChild("crash_reserver",
                             {ToUtf8String(base), ToUtf8String(report),
                              ToUtf8String(account)});
    ASSERT_TRUE(WaitForProgress(report, seen)) << "child made no progress";
    SleepMs(random() % 15);
    KillChild(child);
    ++kills;

    // Killed inside its write (the kernel may stop a write at a page
    // boundary for a fatal signal): a torn record, refused until the tail
    // is cut off outside the library. It held nothing the child reported.
    const std::int64_t size = FileSizeOf(log);
    ASSERT_GE(size, oravex::kReservationHeaderSize);
    const std::int64_t tail =
        (size - oravex::kReservationHeaderSize) % oravex::kReservationRecordSize;
    if (tail != 0) {
      ASSERT_EQ(OX_MagicReservation(Ox(account).c_str(),
                                    Ox("crash-key").c_str(), 1, 1,
                                    Ox(base).c_str(), 0),
                OX_E_INCONSISTENT)
          << "a torn tail is refused";
      std::string bytes;
      ASSERT_TRUE(ReadWholeFile(log, &bytes));
      ASSERT_TRUE(WriteWholeFile(log, bytes.substr(0, size - tail)));
      ++torn;
    }

    std::map<std::int64_t, std::int32_t> reported;
    for (const std::string& line : ReportLines(report)) {
      std::istringstream in(line);
      std::string tag;
      std::int64_t key = 0;
      std::int32_t magic = 0;
      if (in >> tag >> key >> magic && tag == "M") reported[key] = magic;
    }
    ASSERT_FALSE(reported.empty());
    const std::int64_t max_key = reported.rbegin()->first;
    // Every reported key keeps its number; numbers are unique, also for a
    // key whose reservation the kill cut short (looked up one beyond).
    std::set<std::int32_t> numbers;
    for (std::int64_t key = 1; key <= max_key + 1; ++key) {
      std::int32_t magic = OX_MagicReservation(
          Ox(account).c_str(), Ox("crash-key").c_str(), key, 1, Ox(base).c_str(),
          0);
      ASSERT_GE(magic, 0) << key;
      if (key <= max_key) {
        ASSERT_GT(magic, 0) << key;
        if (reported.count(key)) {
          ASSERT_EQ(magic, reported[key]) << key;
        }
      }
      if (magic > 0) {
        ASSERT_TRUE(numbers.insert(magic).second) << key;
      }
    }
  }
  EXPECT_LT(torn, kills);
  RemoveTree(base);
}

}  // namespace
}  // namespace oravex_test
