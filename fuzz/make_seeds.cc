// Writes the seed corpora of the fuzz targets: small valid inputs, from
// which the fuzzer mutates its way into the damaged ones.
//
//   make_fuzz_seeds <dir>   writes <dir>/<target>/<seed>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_support.h"

namespace oravex_fuzz {
namespace {

// A sized string, so that a flags value of 0 still gives one byte.
std::string Flags(std::uint8_t flags) { return std::string(1, char(flags)); }

// Encodes the offset in four bytes and the length in two, lowest byte first, then the contents.
// Patch(1317200, four bytes) starts 50 19 14 00 04 00. The length field limits the contents to
// 65535 bytes.
std::string Patch(std::uint32_t offset, const std::string& bytes) {
  std::string patch;
  for (int i = 0; i < 4; ++i) patch += char((offset >> (8 * i)) & 0xFF);
  patch += char(bytes.size() & 0xFF);
  patch += char(bytes.size() >> 8);
  return patch + bytes;
}

// A patch that the region target writes while the exports run.
std::string LatePatch(std::uint8_t steps, std::uint32_t offset,
                      const std::string& bytes) {
  return std::string(1, char(steps)) + Patch(offset, bytes);
}

std::string Le64(std::int64_t value) {
  std::string bytes;
  // Shifted as unsigned, so a negative value gives its two's complement bytes: -5 becomes FB and
  // seven FF bytes.
  for (int i = 0; i < 8; ++i) bytes += char((std::uint64_t(value) >> (8 * i)) & 0xFF);
  return bytes;
}

bool Write(const std::string& dir, const std::string& target,
           const std::string& name, const std::string& bytes) {
  const std::string folder = dir + "/" + target;
  std::error_code error;
  // The error_code form does not throw; a folder that could not be made shows up as a failed fopen
  // below.
  std::filesystem::create_directories(folder, error);
  std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose runs first so that the file is closed after a short write too, and a failure to flush
  // the last bytes counts.
  return std::fclose(file) == 0 && ok;
}

}  // namespace
}  // namespace oravex_fuzz

int main(int argc, char** argv) {
  using namespace oravex_fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Combined with &=, which does not short-circuit: one failed seed leaves the others to be
  // written and makes the exit code 1.
  bool ok = true;

  const std::string header_only = LogWriter().bytes();
  const std::string one_side = LogWriter().Register(1, IdentityOf(1)).PublishItem(1).bytes();
  const std::string two_sided = TwoSidedLog();
  const std::string other_identity = LogWriter().Register(1, u"other|REVERSE=1").bytes();
  ok &= Write(dir, "replay_new_region", "empty", Flags(0));
  ok &= Write(dir, "replay_new_region", "header_only", Flags(0) + header_only);
  ok &= Write(dir, "replay_new_region", "one_side", Flags(0) + one_side);
  ok &= Write(dir, "replay_new_region", "two_sided", Flags(0) + two_sided);
  ok &= Write(dir, "replay_new_region", "two_sided_repaired", Flags(3) + two_sided);
  ok &= Write(dir, "replay_new_region", "side_two", Flags(7) + two_sided);
  ok &= Write(dir, "replay_new_region", "other_identity", Flags(3) + other_identity);
  // The compact form covers records only, so the log header is kept raw in front of them.
  const std::string header = two_sided.substr(0, oravex::kLogHeaderSize);
  ok &= Write(dir, "replay_new_region", "two_sided_compact",
              Flags(8 | 3) + header + CompactRecords(two_sided.substr(oravex::kLogHeaderSize)));
  ok &= Write(dir, "replay_new_region", "side_two_compact",
              Flags(8 | 7) + header + CompactRecords(two_sided.substr(oravex::kLogHeaderSize)));

  // The length is needed because the first byte is zero; without it the string would be empty.
  const std::string ops = std::string("\x00\x01\x02\x03", 4);
  const std::string more = LogWriter().PublishItem(2).Ack(1, 3).records();
  ok &= Write(dir, "replay_open_region", "append_records", Flags(1) + ops + more);
  // 100 bytes end inside the first record, whose identity field alone takes 2 KiB.
  ok &= Write(dir, "replay_open_region", "append_torn", Flags(0) + ops + more.substr(0, 100));
  ok &= Write(dir, "replay_open_region", "replace_same", Flags(2) + ops + two_sided);
  ok &= Write(dir, "replay_open_region", "replace_other",
              Flags(7) + std::string("\x06\x02\x07\x04", 4) +
                  LogWriter(0x01DC000000000099).Register(1, IdentityOf(1)).bytes());
  ok &= Write(dir, "replay_open_region", "empty_file", Flags(2) + ops);
  ok &= Write(dir, "replay_open_region", "append_compact", Flags(8 | 1) + ops + CompactRecords(more));
  ok &= Write(dir, "replay_open_region", "replace_compact",
              Flags(8 | 4 | 2) + ops + header + CompactRecords(two_sided.substr(oravex::kLogHeaderSize)));

  ok &= Write(dir, "region_bytes", "untouched", Flags(0));
  ok &= Write(dir, "region_bytes", "zeroed", Flags(1));
  // Patch offsets are literal positions in the region, not taken from ChannelState, so a change of
  // its layout has to be carried over here.
  ok &= Write(dir, "region_bytes", "far_sequences",
              Flags(0) + Patch(24, Le64(INT64_MAX)) + Patch(56, Le64(-5)) +
                  Patch(80, Le64(INT64_MAX - 1)));
  ok &= Write(dir, "region_bytes", "record_count",
              Flags(2) + Patch(32, Le64(1000000)) + Patch(40, Le64(2152000024)));
  ok &= Write(dir, "region_bytes", "identity_unterminated",
              Flags(0) + Patch(1313104, std::string(2048, 'x')));
  // Little-endian -3, the code OX_E_INCONSISTENT; the next seed stores 5, which is no OX_E code.
  ok &= Write(dir, "region_bytes", "fault_set",
              Flags(0) + Patch(1317200, std::string("\xfd\xff\xff\xff", 4)));
  ok &= Write(dir, "region_bytes", "fault_foreign",
              Flags(0) + Patch(1317200, std::string("\x05\x00\x00\x00", 4)));
  ok &= Write(dir, "region_bytes", "last_publication_beyond",
              Flags(0) + Patch(176, Le64(INT64_MAX)));
  ok &= Write(dir, "region_bytes", "late_log_end",
              Flags(4) + LatePatch(2, 40, Le64(INT64_MAX)) +
                  LatePatch(3, 40, Le64(INT64_MIN + 1)));
  ok &= Write(dir, "region_bytes", "late_counters",
              Flags(4) + LatePatch(5, 32, Le64(INT64_MAX)) +
                  LatePatch(1, 24, Le64(INT64_MAX)) +
                  LatePatch(1, 80, Le64(INT64_MAX)));

  // These are keys 0, 1 and 2 of the reservation target; its key 3, k1 with number 2, has no
  // record.
  const std::string records = ReservationRecordBytes(u"k0", 1, 100) +
                              ReservationRecordBytes(u"k1", 1, 2147483646) +
                              ReservationRecordBytes(u"k0", 2, 101);
  // Reserve key 0 preferring 2147483646, reserve key 1 preferring 1, look up key 0, reserve key 2
  // preferring 2147483646, reserve key 3 preferring 1, look up key 2. In 0x21, bit 0 is set, bits
  // 1-2 are 0 and bits 3-5 are 4, the index of 2147483646.
  const std::string calls = std::string("\x21\x03\x00\x25\x07\x04", 6);
  ok &= Write(dir, "reservation_log", "missing", Flags(2) + calls);
  ok &= Write(dir, "reservation_log", "header_only", Flags(0) + calls + ReservationHeaderBytes());
  ok &= Write(dir, "reservation_log", "three_records",
              Flags(0) + calls + ReservationHeaderBytes() + records);
  ok &= Write(dir, "reservation_log", "repaired",
              Flags(1) + calls + ReservationHeaderBytes() + records);
  // 200 bytes are two whole 80-byte records and 40 bytes of the third.
  ok &= Write(dir, "reservation_log", "torn",
              Flags(0) + calls + ReservationHeaderBytes() + records.substr(0, 200));
  return ok ? 0 : 1;
}
