// Every checksum kernel the CPU offers gives RecordChecksum's sums, for full
// vector passes, the remainder after them, and bytes in every word position.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "channel/log_format.h"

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

}  // namespace
