// events.wal: a 24-byte LogHeader followed by fixed 2152-byte LogRecords.
// Record n (from 1) starts at 24 + 2152 * (n - 1); a valid file is exactly
// 24 + 2152 * k bytes with k <= 1,000,000. Records are only ever appended.
#ifndef ORAVEX_CHANNEL_LOG_FORMAT_H_
#define ORAVEX_CHANNEL_LOG_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "channel/log_verdict.h"
#include "channel/region_layout.h"
#include "common/little_endian.h"
#include "common/log_size.h"

namespace oravex {

// Bytes of a file format, on disk in every events.wal: never change them.
// The first eight bytes of every log; a set-up region starts with them too.
constexpr std::uint64_t kChannelSignature = 0x56594E3457414C34ull;
constexpr std::uint32_t kLogFormatVersion = 8;
constexpr std::int64_t kLogHeaderSize = 24;
constexpr std::int64_t kLogRecordSize = 2152;
constexpr std::int64_t kMaxLogRecords = 1000000;
constexpr std::int64_t kMaxLogSize =
    kLogHeaderSize + kLogRecordSize * kMaxLogRecords;  // 2,152,000,024
constexpr LogShape kEventLogShape = {kLogHeaderSize, kLogRecordSize,
                                     kMaxLogRecords};

struct LogHeader {
  std::uint64_t signature;  // kChannelSignature
  std::int64_t log_stamp;   // NowStamp at creation; identifies the log
  std::uint32_t format_version;
  std::uint32_t header_size;
};

enum class RecordKind : std::int32_t {
  kPublication = 1,
  kAcknowledgement = 2,
  kRegistration = 3,
};

// Built from 2152 zero bytes; fields a kind does not use stay zero, and the
// checksum covers them too.
struct LogRecord {
  std::int64_t record_no;
  std::int64_t pub_seq;
  std::int64_t origin_seq;
  std::int64_t subject_id;
  double value1;
  double value2;
  double value3;
  double value4;
  double value5;
  double value6;
  std::int32_t kind;
  std::int32_t side;
  std::int32_t direction;
  std::uint8_t reserved[4];
  char16_t identity[kIdentityUnits];
  std::uint64_t checksum;  // RecordChecksum of bytes 0..2143
};

constexpr std::size_t kChecksummedBytes = offsetof(LogRecord, checksum);

static_assert(sizeof(LogHeader) == kLogHeaderSize, "header size");
static_assert(offsetof(LogHeader, log_stamp) == 8, "header layout");
static_assert(offsetof(LogHeader, format_version) == 16, "header layout");
static_assert(offsetof(LogHeader, header_size) == 20, "header layout");

static_assert(sizeof(LogRecord) == kLogRecordSize, "record size");
static_assert(offsetof(LogRecord, pub_seq) == 8, "record layout");
static_assert(offsetof(LogRecord, origin_seq) == 16, "record layout");
static_assert(offsetof(LogRecord, subject_id) == 24, "record layout");
static_assert(offsetof(LogRecord, value1) == 32, "record layout");
static_assert(offsetof(LogRecord, value2) == 40, "record layout");
static_assert(offsetof(LogRecord, value3) == 48, "record layout");
static_assert(offsetof(LogRecord, value4) == 56, "record layout");
static_assert(offsetof(LogRecord, value5) == 64, "record layout");
static_assert(offsetof(LogRecord, value6) == 72, "record layout");
static_assert(offsetof(LogRecord, kind) == 80, "record layout");
static_assert(offsetof(LogRecord, side) == 84, "record layout");
static_assert(offsetof(LogRecord, direction) == 88, "record layout");
static_assert(offsetof(LogRecord, reserved) == 92, "record layout");
static_assert(offsetof(LogRecord, identity) == 96, "record layout");
static_assert(offsetof(LogRecord, checksum) == 2144, "record layout");

// FNV-1a 64 over bytes 0..2143 of the record, one byte at a time.
constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
std::uint64_t RecordChecksum(const LogRecord& record);

// The checksums of `count` consecutive records, computed several records at
// a time so that independent multiply chains overlap, with the widest
// vector kernel that the CPU supports (record_checksums.cc).
void RecordChecksums(const LogRecord* records, std::size_t count,
                     std::uint64_t* checksums);

// The header's rules, in the order of EventLogVerdict.
[[nodiscard]] EventLogVerdict CheckLogHeader(const LogHeader& header);

// A header and whole records, at most kMaxLogRecords of them. Sizes 1 to 23
// are a torn header; a remainder after the records is a torn record.
bool LogSizeIsValid(std::int64_t size);

// Offset of record n (from 1).
constexpr std::int64_t RecordOffset(std::int64_t record_no) {
  return kEventLogShape.RecordOffset(record_no);
}

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_LOG_FORMAT_H_
