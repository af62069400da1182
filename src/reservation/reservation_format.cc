/*
 * Defines the names and the byte layout of an account's reservation log. The hex form of the
 * account's hash names both the log and its mutex. Headers and records are built in memory here,
 * and bytes read back are copied out and checked against the same constants before a caller may
 * use them. Nothing is kept between calls, and the log itself is neither opened nor written here.
 */
#include "reservation/reservation_format.h"

#include <cstring>

namespace oravex {

bool HashText(std::u16string_view text, Digest* digest) {
  // char16_t units are little-endian in memory on both targets, which is
  // exactly the UTF-16LE byte stream.
  return platform::Sha256(text.data(), text.size() * sizeof(char16_t),
                          digest->data()) == PlatformStatus::kOk;
}

std::u16string ToLowerHex(const Digest& digest) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string hex(kReservationHexUnits, u'0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: byte 0xA7 at index 1 puts 'a' at unit 2 and '7' at unit 3.
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

bool ResolveReservationPaths(const std::u16string& base_dir,
                             const Digest& account_hash,
                             ReservationPaths* paths) {
  char16_t buffer[kFullPathBufferUnits] = {};
  std::uint32_t length = 0;
  if (platform::GetFullPath(base_dir.c_str(), buffer, kFullPathBufferUnits,
                            &length) != PlatformStatus::kOk) {
    return false;
  }
  // Checked before the copy below, which would otherwise read past the buffer.
  if (length == 0 || length >= kFullPathBufferUnits) return false;
  // The text ends at its terminator, whatever length the resolver claimed.
  std::u16string full(buffer, length);
  full.resize(std::char_traits<char16_t>::length(full.c_str()));
  if (full.empty()) return false;

  const std::u16string hex = ToLowerHex(account_hash);
  paths->reservation_dir = full + kPathSeparator + kReservationDirName;
  paths->log_path =
      paths->reservation_dir + kPathSeparator + hex + kReservationLogSuffix;
  // Built from the hash alone, without the directory, so the same account under two base
  // directories shares one mutex.
  paths->mutex_name = kReservationMutexPrefix + hex;
  return true;
}

ReservationHeader MakeReservationHeader() {
  ReservationHeader header;
  header.signature = kReservationSignature;
  header.format_version = kReservationFormatVersion;
  header.record_size = static_cast<std::uint32_t>(kReservationRecordSize);
  return header;
}

ReservationVerdict CheckReservationHeader(const void* bytes,
                                          std::uint32_t count) {
  // The count comes first because the copy below reads a whole header, which a short read does not
  // supply.
  if (count != kReservationHeaderSize) return ReservationVerdict::kShortRead;
  ReservationHeader header;
  std::memcpy(&header, bytes, sizeof(header));
  if (header.signature != kReservationSignature) {
    return ReservationVerdict::kBadSignature;
  }
  if (header.format_version != kReservationFormatVersion) {
    return ReservationVerdict::kBadFormatVersion;
  }
  if (header.record_size != kReservationRecordSize) {
    return ReservationVerdict::kBadRecordSize;
  }
  return ReservationVerdict::kValid;
}

LogSizeVerdict CheckReservationLogSize(std::int64_t size,
                                       std::int64_t* records) {
  // An empty log gets its own verdict, and `*records` is set only for kValid.
  if (size == 0) return LogSizeVerdict::kEmpty;
  const LogSize measured = MeasureLogSize(kReservationLogShape, size);
  if (measured.rule != LogSizeRule::kWhole) return LogSizeVerdict::kInvalid;
  *records = measured.whole_records;
  return LogSizeVerdict::kValid;
}

// Ranges are checked only when a record is read back, so the caller must pass a key number of at
// least 1 and a magic within kMinMagic..kMaxMagic. On failure `*record` is left as it was.
bool MakeReservationRecord(const Digest& key_hash, std::int64_t key_number,
                           std::int32_t magic_number,
                           ReservationRecord* record) {
  ReservationRecord built;
  // Zeroes the reserved field too, which CheckReservationRecord requires to be 0, and leaves no
  // stray stack bytes under the digest or in the log.
  std::memset(&built, 0, sizeof(built));
  std::memcpy(built.key_hash, key_hash.data(), key_hash.size());
  built.key_number = key_number;
  built.magic_number = magic_number;
  if (platform::Sha256(&built, kDigestedRecordBytes, built.digest) !=
      PlatformStatus::kOk) {
    return false;
  }
  *record = built;
  return true;
}

ReservationVerdict CheckReservationRecord(const void* bytes,
                                          std::uint32_t count,
                                          RecordFields* fields) {
  if (count != kReservationRecordSize) return ReservationVerdict::kShortRead;
  ReservationRecord record;
  std::memcpy(&record, bytes, sizeof(record));
  std::uint8_t digest[kSha256Size];
  // Hashes the same leading bytes as MakeReservationRecord did. The digest is compared before any
  // field is judged, so a damaged key number shows as kDigestMismatch, and kBadKeyNumber means the
  // record was digested with that value.
  if (platform::Sha256(&record, kDigestedRecordBytes, digest) !=
      PlatformStatus::kOk) {
    return ReservationVerdict::kDigestUnavailable;
  }
  if (std::memcmp(digest, record.digest, kSha256Size) != 0) {
    return ReservationVerdict::kDigestMismatch;
  }
  if (record.reserved != 0) return ReservationVerdict::kReservedNotZero;
  if (record.key_number < 1) return ReservationVerdict::kBadKeyNumber;
  if (record.magic_number < kMinMagic || record.magic_number > kMaxMagic) {
    return ReservationVerdict::kBadMagic;
  }
  // Reached only once every check has passed, so a refused record leaves `*fields` untouched.
  std::memcpy(fields->key_hash.data(), record.key_hash, kSha256Size);
  fields->key_number = record.key_number;
  fields->magic_number = record.magic_number;
  return ReservationVerdict::kValid;
}

}  // namespace oravex
