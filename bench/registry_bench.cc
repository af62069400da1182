// reserve, lookup, first_call and index_bytes: the registry against the
// calls it cannot avoid and against SQLite, on a log of 1,000,000
// reservations, and the system calls of a reservation and a lookup.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_support.h"
#include "reservation/reservation_format.h"
#include "support/child_role.h"

namespace oravex_bench {
namespace {

using oravex::PlatformStatus;
namespace platform = oravex::platform;

// The prebuilt log belongs to kAccount, while the reserve rounds add a digit to kReserveAccount
// (47120 to 47123), so their appends leave the log that lookup reads unchanged.
constexpr char16_t kAccount[] = u"4711";
constexpr char16_t kReserveAccount[] = u"4712";

// The fixture, the child process and the timed calls all build their keys here, so a key's index
// is enough to find it again: 0 gives "key-0".
std::u16string KeyText(std::int64_t i) {
  return u"key-" + Widen(std::to_string(i));
}

// The log of kAccount with `records` reservations: key KeyText(i), key
// number 1, magic number i + 1.
bool WriteReservationLog(const std::u16string& base_dir, std::int64_t records,
                         oravex::ReservationPaths* paths) {
  oravex::Digest account{};
  if (!oravex::HashText(kAccount, &account) ||
      !oravex::ResolveReservationPaths(base_dir, account, paths)) {
    return false;
  }
  PlatformStatus made = platform::MakeDirectory(paths->reservation_dir.c_str(),
                                                oravex::DirectoryOwner::kHost);
  if (made != PlatformStatus::kOk && made != PlatformStatus::kAlreadyExists) {
    return false;
  }
  oravex::ReservationHeader header = oravex::MakeReservationHeader();
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.reserve(sizeof header + records * sizeof(oravex::ReservationRecord));
  for (std::int64_t i = 0; i < records; ++i) {
    oravex::Digest key{};
    oravex::ReservationRecord record{};
    if (!oravex::HashText(KeyText(i), &key) ||
        !oravex::MakeReservationRecord(key, 1, static_cast<std::int32_t>(i + 1),
                                       &record)) {
      return false;
    }
    bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  return oravex_test::WriteWholeFile(paths->log_path, bytes);
}

// Measures in a child process because this one may already hold an index. The child does the
// lookup and writes its two numbers to a file, which is read only after the child exits with 0.
bool RunFirstCall(const std::u16string& base_dir, std::int64_t records,
                  double* ms, double* bytes_per_record) {
  std::u16string result_path = Join(base_dir, u"first_call.txt");
  // Takes a key from the middle of the log: with 1,000,000 records that is key-500000, for which
  // the child must get 500001.
  std::int64_t probe = records / 2;
  oravex_test::Child child = oravex_test::SpawnChild(
      "bench_first_call",
      {Narrow(base_dir), Narrow(KeyText(probe)), std::to_string(probe + 1),
       Narrow(result_path)});
  if (oravex_test::WaitChild(child) != 0) return false;
  std::string text;
  // A heap value of -1 means the platform has no count, and it is passed on undivided; otherwise
  // growth is spread over the records, so 48,000,000 bytes over 1,000,000 records gives 48.
  double ns = 0, heap = 0;
  if (!oravex_test::ReadWholeFile(result_path, &text) ||
      std::sscanf(text.c_str(), "%lf %lf", &ns, &heap) != 2) {
    return false;
  }
  *ms = ns / 1e6;
  *bytes_per_record = heap < 0 ? -1 : heap / static_cast<double>(records);
  return true;
}

}  // namespace

void RunRegistryBench() {
  const Settings& settings = CurrentSettings();
  const std::int64_t records = settings.smoke ? 1000 : 1000000;
  const int durable_batch = settings.smoke ? 2 : 20;
  const int lookup_batch = settings.smoke ? 50 : 20000;
  std::u16string base_dir = oravex_test::MakeTempDir();
  oravex::ReservationPaths lookup_paths;
  if (!WriteReservationLog(base_dir, records, &lookup_paths)) {
    Fail("registry: building the fixture");
    oravex_test::RemoveTree(base_dir);
    return;
  }

  // first_call and index_bytes: a new process, one lookup, cold index.
  std::vector<double> first_ms, first_bytes;
  for (int round = 0; round < (settings.smoke ? 1 : 3); ++round) {
    double ms = 0, bytes = 0;
    if (!RunFirstCall(base_dir, records, &ms, &bytes)) {
      Fail("first_call child");
      break;
    }
    first_ms.push_back(ms);
    first_bytes.push_back(bytes);
  }
  if (!first_ms.empty()) {
    std::string note = std::to_string(records) + " reservations, new process";
    Report({"first_call", Median(first_ms), "ms", {}, note});
    if (Median(first_bytes) >= 0) {
      Report({"index_bytes", Median(first_bytes), "B/entry", {},
              "heap growth of the first call / reservations"});
    }
  }

  // lookup: an existing key, the index warm.
  std::int64_t probe = 0;
  if (OX_MagicReservation(Ox(kAccount).c_str(), Ox(KeyText(0)).c_str(), 1, 1,
                          Ox(base_dir).c_str(), 0) != 1) {
    Fail("registry: warming the index");
  }
  Variant lookup{"OX_MagicReservation lookup", [&](int batch) {
                   for (int i = 0; i < batch; ++i) {
                     std::int64_t key = probe++ % records;
                     if (OX_MagicReservation(Ox(kAccount).c_str(),
                                             Ox(KeyText(key)).c_str(), 1, 1,
                                             Ox(base_dir).c_str(), 0) !=
                         key + 1) {
                       return false;
                     }
                   }
                   return true;
                 }};
  // Against what a user would pick instead, in the same run: SQLite's
  // point SELECT of one key among as many reservations.
  std::vector<Variant> lookup_variants = {lookup};
  Variant point_select;
  if (HavePeer()) {
    if (OpenReservationPeer(Narrow(base_dir), records, &point_select)) {
      lookup_variants.push_back(point_select);
    } else {
      Fail("lookup: building the SQLite peer");
    }
  }
  Timings timings = Interleave(lookup_variants, lookup_batch, settings.rounds);
  if (timings.ok()) {
    Figure figure = TimedFigure("lookup", timings, 1000, "us/op",
                                "existing key, warm index");
    if (lookup_variants.size() > 1) {
      figure.comparisons.push_back(
          WithGoal(CompareWith(point_select.name, timings, 1, 1000), 1.0));
    }
    Report(figure);
  }
  ReportSyscalls("lookup", [&] { return lookup.run(1); });
  if (HavePeer()) ClosePeer();

  // reserve: a new key per call. As for the channel's durable figures,
  // several accounts pool their rounds, each measured against the floor on
  // its own log.
  constexpr int kAccounts = 4;
  std::vector<Timings> parts;
  for (int a = 0; a < kAccounts; ++a) {
    const std::u16string account =
        kReserveAccount + Widen(std::to_string(a));
    std::int64_t next_key = 0;
    auto reserve_one = [&] {
      return OX_MagicReservation(Ox(account).c_str(),
                                 Ox(KeyText(next_key++)).c_str(), 1, 100,
                                 Ox(base_dir).c_str(), 1) > 0;
    };
    Variant reserve{"OX_MagicReservation reserve", [&](int batch) {
                      for (int i = 0; i < batch; ++i) {
                        if (!reserve_one()) return false;
                      }
                      return true;
                    }};
    oravex::Digest account_hash{};
    oravex::ReservationPaths paths;
    if (!reserve_one() || !oravex::HashText(account, &account_hash) ||
        !oravex::ResolveReservationPaths(base_dir, account_hash, &paths)) {
      Fail("registry: making the account's log");
      break;
    }
    // The floor's records: keys of their own, numbers far above the ones
    // the reservations take from 100 on.
    std::int32_t floor_count = 0;
    OwnLogFloor floor{paths.log_path, [&](std::int64_t) {
                        oravex::Digest key_hash{};
                        const std::int32_t n = ++floor_count;
                        std::memcpy(key_hash.data(), &n, sizeof n);
                        oravex::ReservationRecord record{};
                        if (!oravex::MakeReservationRecord(
                                key_hash, 1, 2000000000 + n, &record)) {
                          return std::string();
                        }
                        return std::string(
                            reinterpret_cast<const char*>(&record),
                            sizeof record);
                      }};
    Variant append80{"append80+fdatasync",
                     [&](int batch) { return floor.Run(batch); }};
    parts.push_back(Interleave({reserve, append80}, durable_batch,
                               settings.rounds * 2));
    if (!parts.back().ok()) break;
    if (a == 0) {
      ReportSyscalls("reserve", reserve_one, append80.name,
                     [&](int records) { return floor.Run(records); });
      // One account's reservations split at their flush, beside its floor's.
      const int split_calls = settings.smoke ? 2 : 200;
      FlushSplit own_split, floor_split;
      if (!SplitAtFlush(split_calls, reserve_one, &own_split) ||
          !floor.Split(split_calls, &floor_split)) {
        Fail("reserve: splitting the calls at the flush");
      } else {
        ReportSplit("reserve", own_split, append80.name, floor_split);
      }
    }
  }
  if (parts.size() == kAccounts) {
    timings = Combine(parts);
    Figure figure = TimedFigure(
        "reserve", timings, 1000, "us/op",
        "allocating, flushed; " + std::to_string(kAccounts) +
            " accounts, floor on each one's log; their ratios " +
            RatioRange(parts, 1));
    figure.comparisons.push_back(
        WithGoal(CompareWith("append80+fdatasync", timings, 1, 1000), 1.05));
    Report(figure);
  }
  oravex_test::RemoveTree(base_dir);
}

}  // namespace oravex_bench

// One lookup of args[1] (key number 1) in the bench account under args[0],
// the first registry call of this process; expects args[2]. Writes
// "<ns> <heap growth bytes or -1>" to args[3].
OX_CHILD_ROLE(bench_first_call) {
  using namespace oravex_bench;
  // Each failure has its own exit code: 2 for wrong arguments, 3 for a wrong magic number, 4 for
  // an unwritten result. The parent accepts only 0.
  if (args.size() != 4) return 2;
  std::u16string base_dir = Widen(args[0]);
  std::u16string key = Widen(args[1]);
  // The heap is read before the clock starts and again after it stops, so the counting is not part
  // of the measured time.
  std::int64_t heap_before = HeapBytesInUse();
  std::int64_t start = NowNs();
  std::int32_t magic =
      OX_MagicReservation(Ox(kAccount).c_str(), Ox(key).c_str(), 1, 1,
                          Ox(base_dir).c_str(), 0);
  std::int64_t ns = NowNs() - start;
  std::int64_t heap_after = HeapBytesInUse();
  // A lookup that finds the wrong number is no measurement, so nothing is written for it.
  if (magic != std::stoll(args[2])) return 3;
  std::int64_t growth = heap_before < 0 ? -1 : heap_after - heap_before;
  // Two 64-bit numbers take at most 20 characters each, so the line fits with room to spare.
  char line[96];
  std::snprintf(line, sizeof line, "%lld %lld\n", static_cast<long long>(ns),
                static_cast<long long>(growth));
  return oravex_test::WriteWholeFile(Widen(args[3]), line) ? 0 : 4;
}
