// <account_hex>.wal: a 16-byte ReservationHeader followed by 80-byte
// ReservationRecords. Record k (from 0) starts at 16 + 80 * k; a valid file
// is exactly 16 + 80 * k bytes with k <= 1,000,000. Records are only ever
// appended, and each carries the SHA-256 of its first 48 bytes.
//
// Also here: how account and key texts become digests and how the
// directory, file and per-account mutex are named.
#ifndef ORAVEX_RESERVATION_RESERVATION_FORMAT_H_
#define ORAVEX_RESERVATION_RESERVATION_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/little_endian.h"
#include "common/log_size.h"
#include "platform/platform.h"
#include "reservation/reservation_verdict.h"

namespace oravex {

constexpr std::uint64_t kReservationSignature = 0x58454C444D414731ull;
constexpr std::uint32_t kReservationFormatVersion = 1;
constexpr std::int64_t kReservationHeaderSize = 16;
constexpr std::int64_t kReservationRecordSize = 80;
constexpr std::int64_t kMaxReservationRecords = 1000000;
constexpr std::int64_t kMaxReservationLogSize =
    kReservationHeaderSize +
    kReservationRecordSize * kMaxReservationRecords;  // 80,000,016
constexpr LogShape kReservationLogShape = {
    kReservationHeaderSize, kReservationRecordSize, kMaxReservationRecords};

constexpr std::int32_t kMinMagic = 1;
constexpr std::int32_t kMaxMagic = 2147483646;  // one below INT32_MAX

// The full path of a base directory has at most 511 units; resolution uses
// a 512-unit buffer so that the terminator always fits.
constexpr std::uint32_t kFullPathBufferUnits = 512;

// Appended to the base directory's full path, after a separator.
constexpr char16_t kReservationDirName[] = u"MagicReservations";
constexpr char16_t kReservationLogSuffix[] = u".wal";
constexpr char16_t kReservationMutexPrefix[] = u"Global\\VYN703_MAGIC_";
constexpr std::size_t kReservationHexUnits = 64;

using Digest = std::array<std::uint8_t, kSha256Size>;

struct ReservationHeader {
  std::uint64_t signature;  // kReservationSignature
  std::uint32_t format_version;
  std::uint32_t record_size;  // kReservationRecordSize
};

// Built from 80 zero bytes; `digest` covers bytes 0..47, `reserved` included.
struct ReservationRecord {
  std::uint8_t key_hash[kSha256Size];  // SHA-256 of the key text; any value
  std::int64_t key_number;             // >= 1
  std::int32_t magic_number;           // kMinMagic..kMaxMagic
  std::uint32_t reserved;              // always 0
  std::uint8_t digest[kSha256Size];
};

constexpr std::size_t kDigestedRecordBytes =
    offsetof(ReservationRecord, digest);

static_assert(sizeof(ReservationHeader) == kReservationHeaderSize,
              "header size");
static_assert(offsetof(ReservationHeader, signature) == 0, "header layout");
static_assert(offsetof(ReservationHeader, format_version) == 8,
              "header layout");
static_assert(offsetof(ReservationHeader, record_size) == 12, "header layout");

static_assert(sizeof(ReservationRecord) == kReservationRecordSize,
              "record size");
static_assert(offsetof(ReservationRecord, key_hash) == 0, "record layout");
static_assert(offsetof(ReservationRecord, key_number) == 32, "record layout");
static_assert(offsetof(ReservationRecord, magic_number) == 40,
              "record layout");
static_assert(offsetof(ReservationRecord, reserved) == 44, "record layout");
static_assert(offsetof(ReservationRecord, digest) == 48, "record layout");
static_assert(kDigestedRecordBytes == 48, "digest covers bytes 0..47");
static_assert(sizeof(kReservationMutexPrefix) / sizeof(char16_t) - 1 == 20,
              "mutex name is 84 units");

// SHA-256 over the text's UTF-16LE units, no terminator. False only when
// the digest primitive fails.
[[nodiscard]] bool HashText(std::u16string_view text, Digest* digest);

// 64 lowercase hexadecimal units, high nibble first.
std::u16string ToLowerHex(const Digest& digest);

struct ReservationPaths {
  std::u16string reservation_dir;  // <full>\MagicReservations
  std::u16string log_path;         // <reservation_dir>\<account_hex>.wal
  std::u16string mutex_name;       // Global\VYN703_MAGIC_<account_hex>
};

// Resolves base_dir to its full path (1 to 511 units) and builds the names
// from it by plain concatenation. False when it does not resolve or fit.
[[nodiscard]] bool ResolveReservationPaths(const std::u16string& base_dir,
                                           const Digest& account_hash,
                                           ReservationPaths* paths);

ReservationHeader MakeReservationHeader();

// `count` is what a read of 16 bytes at offset 0 delivered.
[[nodiscard]] ReservationVerdict CheckReservationHeader(const void* bytes,
                                                        std::uint32_t count);

enum class LogSizeVerdict : std::int32_t {
  kEmpty,    // 0 bytes: only a file this call created gets a header
  kInvalid,  // 1..15, a partial record, or more than 1,000,000 records
  kValid,
};

[[nodiscard]] LogSizeVerdict CheckReservationLogSize(std::int64_t size,
                                                     std::int64_t* records);

// False when the digest cannot be computed.
[[nodiscard]] bool MakeReservationRecord(const Digest& key_hash,
                                         std::int64_t key_number,
                                         std::int32_t magic_number,
                                         ReservationRecord* record);

struct RecordFields {
  Digest key_hash;
  std::int64_t key_number;
  std::int32_t magic_number;
};

// The single-record rules, in the order of ReservationVerdict; the first
// that fails names the damage. `count` is what a read of 80 bytes
// delivered. Fills *fields when valid.
[[nodiscard]] ReservationVerdict CheckReservationRecord(const void* bytes,
                                                        std::uint32_t count,
                                                        RecordFields* fields);

}  // namespace oravex

#endif  // ORAVEX_RESERVATION_RESERVATION_FORMAT_H_
