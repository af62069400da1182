/*
 * Runs the two-process setup and the baseline workloads that the figure groups measure the library
 * against. A TwoSidedChannel starts a child in the bench_hold_side role, attaches side 1 here and
 * waits for the child's ready marker; a "stop" file in the shared directory later ends the child.
 * The floors repeat bare platform calls, either appending and flushing records on the library's
 * own log or taking a mutex around an open and a short read. Failures come back as false, and
 * reporting them is mostly left to the caller.
 */
#include "bench_support.h"

#include <cstdio>
#include <vector>

#include "bench.h"
#include "support/child_role.h"

namespace oravex_bench {

using oravex::FileDisposition;
using oravex::FilePurpose;
using oravex::PlatformStatus;
namespace platform = oravex::platform;

// Converts unit by unit with no encoding step, so it holds for ASCII text only.
std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

std::u16string Join(const std::u16string& dir, const std::u16string& name) {
  return dir + oravex::kPathSeparator + name;
}

// The time-out counts the sleeps and not the clock: 20000 allows 10000 probes 2 ms apart, and the
// real wait is longer by what the probes take.
bool WaitForPeerReady(int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 2) {
    std::int64_t log_stamp = 0, region_stamp = 0, last = 0;
    std::int32_t peer_ready = 0;
    if (OX_Info(&log_stamp, &region_stamp, &last, &peer_ready) != 1) {
      return false;
    }
    if (peer_ready == 1) return true;
    oravex_test::SleepMs(2);
  }
  return false;
}

bool WaitForFile(const std::u16string& path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; ++waited) {
    if (oravex_test::PathExists(path)) return true;
    oravex_test::SleepMs(1);
  }
  return false;
}

// `own` must stand being called 40 times in a row. Nothing is reported unless both counts succeed,
// the second being skipped without a floor.
void ReportSyscalls(const std::string& name, const std::function<bool()>& own,
                    const std::string& floor_name,
                    const std::function<bool(int records)>& floor_batch) {
  constexpr int kCalls = 40;
  constexpr int kFloorRecords = 20;
  // Static, so the reason is printed once per process, however many figures ask for a count.
  static bool reason_told = false;
  SyscallCount counted, floor_counted;
  std::string why_not;
  if (!CountSyscalls(kCalls, own, &counted, &why_not) ||
      (floor_batch &&
       !CountSyscalls(
           5, [&] { return floor_batch(kFloorRecords); }, &floor_counted,
           &why_not))) {
    if (!reason_told) {
      std::printf("  system calls not counted: %s\n", why_not.c_str());
      reason_told = true;
    }
    return;
  }
  Figure figure{"syscalls_" + name, counted.median, "calls/op", {},
                "the kernel's count for this thread, median of " +
                    std::to_string(kCalls) + " calls"};
  figure.low = counted.fewest;
  figure.high = counted.most;
  if (floor_batch) {
    // Spreads the floor's single open over its records: a median of 50 calls for 20 records is 2.5
    // per record, and 5 calls of `own` then give a ratio of 2.
    const double per_record = floor_counted.median / kFloorRecords;
    figure.comparisons.push_back(
        {floor_name + " per record", per_record, counted.median / per_record});
    figure.note += "; the floor appends " + std::to_string(kFloorRecords) +
                   " records per open";
  }
  Report(figure);
}

// Opens only an existing log, so a wrong path fails instead of creating a file. The size returned
// in `end` is both the write position and the offset for the next record.
bool OwnLogFloor::OpenAtEnd(oravex::UniqueFile* file, std::int64_t* end) {
  bool created = false;
  // Exclusive, so that the open is a fresh one and leaves the descriptor
  // that the library keeps for the log alone.
  return platform::OpenFile(path.c_str(), FilePurpose::kLease,
                            FileDisposition::kOpenExisting, file->out(),
                            &created) == PlatformStatus::kOk &&
         platform::GetFileSize(file->get(), end) == PlatformStatus::kOk &&
         platform::SetFilePosition(file->get(), *end) == PlatformStatus::kOk;
}

bool OwnLogFloor::Run(int batch) {
  oravex::UniqueFile file;
  std::int64_t end = 0;
  if (!OpenAtEnd(&file, &end)) return false;
  for (int i = 0; i < batch; ++i) {
    // Called exactly once per record written, since making a record may advance the caller's
    // sequence numbers.
    const std::string record = make_record(end);
    const auto size = static_cast<std::uint32_t>(record.size());
    std::uint32_t written = 0;
    if (platform::WriteFile(file.get(), record.data(), size, &written) !=
            PlatformStatus::kOk ||
        written != size ||
        platform::FlushFile(file.get()) != PlatformStatus::kOk) {
      return false;
    }
    // Must follow each write, because make_record may number its record by this offset.
    end += size;
  }
  return true;
}

// The log is opened before SplitAtFlush starts, so the open is no part of the calls being split.
// The lambda writes one record per call and keeps `end` by reference from one call to the next.
bool OwnLogFloor::Split(int count, FlushSplit* split) {
  oravex::UniqueFile file;
  std::int64_t end = 0;
  if (!OpenAtEnd(&file, &end)) return false;
  return SplitAtFlush(
      count,
      [&] {
        const std::string record = make_record(end);
        const auto size = static_cast<std::uint32_t>(record.size());
        std::uint32_t written = 0;
        if (platform::WriteFile(file.get(), record.data(), size, &written) !=
                PlatformStatus::kOk ||
            written != size ||
            platform::FlushFile(file.get()) != PlatformStatus::kOk) {
          return false;
        }
        end += size;
        return true;
      },
      split);
}

bool TransactionFloor::Open(const std::u16string& dir,
                            const std::u16string& mutex_name) {
  path = Join(dir, u"floor.wal");
  // Run reads 24 bytes and fails on fewer, so the file must hold at least that many; it does not
  // look at their values.
  std::string header(24, '\x34');
  if (!oravex_test::WriteWholeFile(path, header)) return false;
  return platform::CreateNamedMutex(mutex_name.c_str(), mutex.out()) ==
         PlatformStatus::kOk;
}

bool TransactionFloor::Run(int batch) {
  for (int i = 0; i < batch; ++i) {
    oravex::MutexOwnership held;
    // Any outcome but kOk within the 2000 ms ends the batch as failed.
    if (held.Wait(mutex.get(), 2000) != PlatformStatus::kOk) return false;
    oravex::UniqueFile file;
    bool created = false;
    std::int64_t size = 0;
    unsigned char header[24];
    std::uint32_t read = 0;
    // Exclusive: a fresh open, as a transaction's first one makes it; the
    // library keeps a log's descriptor between transactions where the
    // platform lets it.
    bool ok = platform::OpenFile(path.c_str(), FilePurpose::kLease,
                                 FileDisposition::kOpenAlways, file.out(),
                                 &created) == PlatformStatus::kOk &&
              platform::GetFileSize(file.get(), &size) == PlatformStatus::kOk &&
              platform::ReadFile(file.get(), header, sizeof header, &read) ==
                  PlatformStatus::kOk &&
              read == sizeof header;
    // Close and release come before the test of `ok`, so a failed step gives up both as well. The
    // file is closed while the mutex is still held, so the next holder never meets this open.
    file.Close();
    held.Release();
    if (!ok) return false;
  }
  return true;
}

// The directory and channel name are set first because the child receives them as arguments.
// Attach precedes the wait, as WaitForPeerReady asks about the peer of the side open in this
// process. After a failure the destructor cleans up whatever was set.
bool TwoSidedChannel::Open(const char* name_prefix) {
  base_dir = oravex_test::MakeTempDir();
  channel = oravex_test::UniqueName(name_prefix);
  stop_path = Join(base_dir, u"stop");
  peer = oravex_test::SpawnChild(
      "bench_hold_side", {Narrow(base_dir), Narrow(channel), "2"});
  // The peer announces itself with its ready marker once its side is open.
  return peer.handle != 0 && Attach() && WaitForPeerReady(20000);
}

bool TwoSidedChannel::Attach() {
  // 1 registers side 1, 2 re-attaches it.
  const std::int32_t opened =
      OX_Init(Ox(channel).c_str(), 1, Ox(u"bench side 1").c_str(),
              Ox(base_dir).c_str());
  // Also records a failed attach, which makes a later Detach do nothing.
  open = opened == 1 || opened == 2;
  return open;
}

void TwoSidedChannel::Detach() {
  if (open) OX_Close();
  open = false;
}

// Has to name the directory the library uses for the channel, since the log floor opens an
// existing file in it.
std::u16string TwoSidedChannel::ChannelDir() const {
  return Join(base_dir, u"VYN703_" + channel);
}

// The order matters: the stop file lets the child leave its loop, the wait lets it close side 2,
// and only then can the directory go. The checks cover an object whose Open never ran or stopped
// halfway.
TwoSidedChannel::~TwoSidedChannel() {
  Detach();
  if (!stop_path.empty()) (void)oravex_test::WriteWholeFile(stop_path, "");
  if (peer.handle != 0) oravex_test::WaitChild(peer);
  if (!base_dir.empty()) oravex_test::RemoveTree(base_dir);
}

}  // namespace oravex_bench

// Holds side args[2] of channel args[1] under args[0] open and ready until
// the file "stop" appears in args[0].
OX_CHILD_ROLE(bench_hold_side) {
  using namespace oravex_bench;
  // Each early return has its own exit code, which tells the failed step: 2 the arguments, 3
  // opening the side, 4 marking it ready.
  if (args.size() != 3) return 2;
  std::u16string base_dir = Widen(args[0]);
  std::u16string channel = Widen(args[1]);
  std::int32_t side = std::stoi(args[2]);
  std::u16string identity = u"bench side " + Widen(args[2]);
  std::int32_t opened = OX_Init(Ox(channel).c_str(), side,
                                Ox(identity).c_str(), Ox(base_dir).c_str());
  if (opened != 1 && opened != 2) return 3;
  // Sets the marker that the parent's WaitForPeerReady is polling for.
  if (OX_Ready() != 1) return 4;
  // The same name as the stop_path set in TwoSidedChannel::Open; if they differed, this loop would
  // not end.
  std::u16string stop = Join(base_dir, u"stop");
  while (!oravex_test::PathExists(stop)) oravex_test::SleepMs(5);
  OX_Close();
  return 0;
}
