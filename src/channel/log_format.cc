#include "channel/log_format.h"

namespace oravex {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Each record's checksum is a serial chain of multiplies; running eight
// independent chains side by side lets the multiplier overlap them.
constexpr std::size_t kLanes = 8;

}  // namespace

std::uint64_t RecordChecksum(const LogRecord& record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  std::uint64_t hash = kFnvOffsetBasis;
  for (std::size_t i = 0; i < kChecksummedBytes; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

void RecordChecksums(const LogRecord* records, std::size_t count,
                     std::uint64_t* checksums) {
  std::size_t first = 0;
  for (; first + kLanes <= count; first += kLanes) {
    const unsigned char* bytes[kLanes];
    std::uint64_t hash[kLanes];
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      bytes[lane] = reinterpret_cast<const unsigned char*>(&records[first + lane]);
      hash[lane] = kFnvOffsetBasis;
    }
    for (std::size_t i = 0; i < kChecksummedBytes; ++i) {
      for (std::size_t lane = 0; lane < kLanes; ++lane) {
        hash[lane] = (hash[lane] ^ bytes[lane][i]) * kFnvPrime;
      }
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      checksums[first + lane] = hash[lane];
    }
  }
  for (; first < count; ++first) checksums[first] = RecordChecksum(records[first]);
}

bool LogSizeIsValid(std::int64_t size) {
  if (size < kLogHeaderSize) return false;
  std::int64_t body = size - kLogHeaderSize;
  return body % kLogRecordSize == 0 &&
         body < kLogRecordSize * (kMaxLogRecords + 1);
}

}  // namespace oravex
