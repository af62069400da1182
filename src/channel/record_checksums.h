// The kernels of RecordChecksums (log_format.h) one by one, so that a test
// can hold each to RecordChecksum on a CPU that has it.
#ifndef ORAVEX_CHANNEL_RECORD_CHECKSUMS_H_
#define ORAVEX_CHANNEL_RECORD_CHECKSUMS_H_

#include <cstddef>
#include <cstdint>

#include "channel/log_format.h"

namespace oravex {

// One kernel of RecordChecksums by name, so that each can be checked
// against RecordChecksum. False when the CPU lacks its instructions.
enum class ChecksumKernel : std::int32_t { kScalar, kAvx2, kAvx512 };
[[nodiscard]] bool RecordChecksumsWith(ChecksumKernel kernel,
                                       const LogRecord* records,
                                       std::size_t count,
                                       std::uint64_t* checksums);

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_RECORD_CHECKSUMS_H_
