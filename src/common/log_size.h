// What a log's size alone says, for both logs: each is a fixed header
// followed by fixed-size records, at most a given number of them, and only
// ever grows by whole records.
#ifndef ORAVEX_COMMON_LOG_SIZE_H_
#define ORAVEX_COMMON_LOG_SIZE_H_

#include <cstdint>

namespace oravex {

struct LogShape {
  std::int64_t header_size;
  std::int64_t record_size;
  std::int64_t max_records;

  // Where record n (from 1) starts.
  constexpr std::int64_t RecordOffset(std::int64_t record_no) const {
    return header_size + record_size * (record_no - 1);
  }
};

// The size rules, in the order they are told: a file with too many
// records is that, whether or not a torn record follows them.
enum class LogSizeRule : std::int32_t {
  kWhole,           // a header and at most max_records whole records
  kTornHeader,      // fewer bytes than a header
  kTooManyRecords,  // more than max_records whole records
  kTornRecord,      // part of a record after the whole ones
};

struct LogSize {
  LogSizeRule rule;
  std::int64_t whole_records;  // 0 for a torn header
  std::int64_t tail_bytes;     // of a torn record; 0 otherwise
};

constexpr LogSize MeasureLogSize(const LogShape& shape, std::int64_t size) {
  if (size < shape.header_size) return {LogSizeRule::kTornHeader, 0, 0};
  const std::int64_t body = size - shape.header_size;
  const std::int64_t whole = body / shape.record_size;
  const std::int64_t tail = body % shape.record_size;
  if (whole > shape.max_records) {
    return {LogSizeRule::kTooManyRecords, whole, tail};
  }
  return {tail != 0 ? LogSizeRule::kTornRecord : LogSizeRule::kWhole,
          whole, tail};
}

}  // namespace oravex

#endif  // ORAVEX_COMMON_LOG_SIZE_H_
