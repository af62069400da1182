// replay: OX_Init of a side on a fresh region over a full log, which replays
// every record, against its goal of 1000 ms (the other side waits at most
// 2000 ms for the channel mutex meanwhile) and against reading the same
// file in 1 MiB blocks.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_support.h"
#include "channel/log_format.h"

namespace oravex_bench {
namespace {

using oravex::LogHeader;
using oravex::LogRecord;
using oravex::RecordKind;
namespace platform = oravex::platform;

constexpr std::uint32_t kBlockBytes = 1 << 20;
// At 2152 bytes a record, 487 records make 1,048,024 bytes, just below the 1,048,576 of
// kBlockBytes; one more would pass it.
constexpr std::int64_t kBlockRecords = 487;  // about 1 MiB of records

// Stops before the terminator, so the record must be zeroed beforehand, as MakeRecord does, and
// the text must be shorter than the identity field.
void SetIdentity(LogRecord* record, const char16_t* text) {
  for (int i = 0; text[i] != 0; ++i) record->identity[i] = text[i];
}

// Both registrations, then publications of both sides with an
// acknowledgement of the latest one every fourth record.
LogRecord MakeRecord(std::int64_t record_no, std::int64_t* pub_seq,
                     std::int64_t origin[3]) {
  // Fields that a kind does not set stay zero, so equal arguments and counters give equal records.
  LogRecord record{};
  record.record_no = record_no;
  if (record_no <= 2) {
    record.kind = static_cast<std::int32_t>(RecordKind::kRegistration);
    record.side = static_cast<std::int32_t>(record_no);
    SetIdentity(&record, record_no == 1 ? u"bench side 1" : u"bench side 2");
  } else if (record_no % 4 == 0) {
    // Sides take turns: record 4 gives 4 / 4 % 2 + 1 = 2, record 8 gives 1.
    record.kind = static_cast<std::int32_t>(RecordKind::kAcknowledgement);
    record.side = static_cast<std::int32_t>(record_no / 4 % 2 + 1);
    record.pub_seq = *pub_seq;
  } else {
    // Odd records come from side 2 and the remaining even ones from side 1: record 3 is side 2,
    // record 6 is side 1.
    int side = static_cast<int>(record_no % 2 + 1);
    record.kind = static_cast<std::int32_t>(RecordKind::kPublication);
    record.side = side;
    // pub_seq counts over both sides, origin_seq for each side alone. Records 3, 5 and 6 get
    // pub_seq 1, 2 and 3, but origin_seq 1, 2 and 1. `origin` has three elements so that the side
    // number can index it directly.
    record.pub_seq = ++*pub_seq;
    record.origin_seq = ++origin[side];
    record.subject_id = record_no;
    record.direction = record_no % 3 ? 1 : -1;
    record.value1 = 1.25;
    record.value2 = static_cast<double>(record_no);
    record.value4 = 0.5;
  }
  // Must stay the last assignment: a field changed after it would no longer match the checksum.
  record.checksum = oravex::RecordChecksum(record);
  return record;
}

bool WriteLog(const std::u16string& path, std::int64_t records) {
  oravex::UniqueFile file;
  bool created = false;
  if (platform::OpenFile(path.c_str(), oravex::FilePurpose::kLog,
                         oravex::FileDisposition::kOpenAlways, file.out(),
                         &created) != oravex::PlatformStatus::kOk) {
    return false;
  }
  LogHeader header{oravex::kChannelSignature, 132000000000000000LL,
                   oravex::kLogFormatVersion,
                   static_cast<std::uint32_t>(oravex::kLogHeaderSize)};
  std::uint32_t written = 0;
  if (platform::WriteFile(file.get(), &header, sizeof header, &written) !=
      oravex::PlatformStatus::kOk) {
    return false;
  }
  std::unique_ptr<LogRecord[]> block(new LogRecord[kBlockRecords]);
  std::int64_t pub_seq = 0;
  std::int64_t origin[3] = {0, 0, 0};
  for (std::int64_t next = 1; next <= records;) {
    std::int64_t n = 0;
    for (; n < kBlockRecords && next <= records; ++n, ++next) {
      block[n] = MakeRecord(next, &pub_seq, origin);
    }
    std::uint32_t bytes = static_cast<std::uint32_t>(n * sizeof(LogRecord));
    if (platform::WriteFile(file.get(), block.get(), bytes, &written) !=
            oravex::PlatformStatus::kOk ||
        written != bytes) {
      return false;
    }
  }
  return true;
}

bool ReadInBlocks(const std::u16string& path, std::int64_t expected) {
  oravex::UniqueFile file;
  bool created = false;
  if (platform::OpenFile(path.c_str(), oravex::FilePurpose::kRead,
                         oravex::FileDisposition::kOpenExisting, file.out(),
                         &created) != oravex::PlatformStatus::kOk) {
    return false;
  }
  std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockBytes]);
  std::int64_t total = 0;
  for (;;) {
    std::uint32_t read = 0;
    if (platform::ReadFile(file.get(), block.get(), kBlockBytes, &read) !=
        oravex::PlatformStatus::kOk) {
      return false;
    }
    if (read == 0) break;
    total += read;
  }
  return total == expected;
}

}  // namespace

void RunReplayBench() {
  const Settings& settings = CurrentSettings();
  const std::int64_t records = settings.smoke ? 2000 : oravex::kMaxLogRecords;
  const int rounds = settings.smoke ? 1 : (settings.rounds < 5 ? settings.rounds : 5);
  std::u16string base_dir = oravex_test::MakeTempDir();
  std::u16string channel = oravex_test::UniqueName("bench_rp");
  std::u16string channel_dir = Join(base_dir, u"VYN703_" + channel);
  std::u16string log_path = Join(channel_dir, u"events.wal");
  std::int64_t size = oravex::kLogHeaderSize + oravex::kLogRecordSize * records;
  if (platform::MakeDirectory(channel_dir.c_str(),
                              oravex::DirectoryOwner::kHost) !=
          oravex::PlatformStatus::kOk ||
      !WriteLog(log_path, records) || !ReadInBlocks(log_path, size)) {
    Fail("replay: building the fixture");
    oravex_test::RemoveTree(base_dir);
    return;
  }
  Variant init{"OX_Init replay", [&](int) {
                 // This process is the region's only user, so every open
                 // starts from a new region and replays the whole log.
                 std::int32_t opened = OX_Init(Ox(channel).c_str(), 2,
                                               Ox(u"bench side 2").c_str(),
                                               Ox(base_dir).c_str());
                 OX_Close();
                 return opened == 2;
               }};
  Variant floor{"read in 1 MiB blocks",
                [&](int) { return ReadInBlocks(log_path, size); }};
  Timings timings = Interleave({init, floor}, 1, rounds);
  oravex_test::RemoveTree(base_dir);
  if (!timings.ok()) return;
  double ms = timings.medians[0] / 1e6;
  Figure figure = TimedFigure("replay", timings, 1e6, "ms",
                              std::to_string(records) + " records");
  figure.comparisons.push_back(
      WithGoal({"goal 1000 ms", 1000.0, ms / 1000.0}, 1.0));
  figure.comparisons.push_back(CompareWith(floor.name, timings, 1, 1e6));
  Report(figure);
}

}  // namespace oravex_bench
