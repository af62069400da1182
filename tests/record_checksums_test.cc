// RecordChecksum is FNV-1a byte by byte however zero its record, and every
// checksum kernel the CPU offers gives its sums, for full vector passes, the
// remainder after them, and bytes in every word position.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "channel/log_format.h"
#include "channel/record_checksums.h"

namespace {

using oravex::ChecksumKernel;
using oravex::LogRecord;

std::vector<LogRecord> DistinctRecords(std::size_t count) {
  std::vector<LogRecord> records(count);
  std::uint32_t state = 12345;
  for (LogRecord& record : records) {
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) {
      state = state * 1103515245u + 12345u;
      bytes[i] = static_cast<unsigned char>(state >> 24);
    }
  }
  return records;
}

TEST(RecordChecksumsTest, EveryKernelMatchesOneByOne) {
  const ChecksumKernel kernels[] = {ChecksumKernel::kScalar,
                                    ChecksumKernel::kAvx2,
                                    ChecksumKernel::kAvx512};
  for (std::size_t count : {1u, 7u, 16u, 21u, 37u}) {
    std::vector<LogRecord> records = DistinctRecords(count);
    for (ChecksumKernel kernel : kernels) {
      std::vector<std::uint64_t> sums(count, 0);
      if (!oravex::RecordChecksumsWith(kernel, records.data(), count,
                                       sums.data())) {
        continue;  // this CPU lacks the kernel's instructions
      }
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(sums[i], oravex::RecordChecksum(records[i]))
            << "kernel " << static_cast<int>(kernel) << " count " << count
            << " record " << i;
      }
    }
  }
}

// FNV-1a 64 over bytes 0..2143, written out byte by byte.
std::uint64_t ByteByByte(const LogRecord& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < 2144; ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  }
  return hash;
}

// RecordChecksum steps over zero words; the sums must not tell.
TEST(RecordChecksumTest, ZeroRunsSumAsTheirBytes) {
  struct Case {
    const char* label;
    std::vector<std::size_t> set_bytes;  // offsets given a non-zero byte
  };
  const Case cases[] = {
      {"all zero", {}},
      {"first byte only", {0}},
      {"last covered byte only", {2143}},
      {"checksum field only", {2144, 2151}},  // not covered: all zero sums
      {"a Publication's fields", {0, 8, 16, 24, 40, 47, 80, 88}},
      {"zero bytes inside words", {1, 6, 9, 15, 1000, 1007}},
      {"runs of every length", {3, 20, 44, 76, 140, 268, 524, 1036, 2060}},
  };
  for (const Case& c : cases) {
    LogRecord record{};
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    for (std::size_t offset : c.set_bytes) bytes[offset] = 0xa5;
    EXPECT_EQ(oravex::RecordChecksum(record), ByteByByte(record)) << c.label;
  }
  for (const LogRecord& record : DistinctRecords(5)) {
    EXPECT_EQ(oravex::RecordChecksum(record), ByteByByte(record));
  }
}

}  // namespace
