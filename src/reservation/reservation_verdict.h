// Which rule of a reservation log a header or a record breaks. The library
// answers every verdict but kValid with -3; oxlog prints the verdict's name,
// so both judge a log by the same rules.
#ifndef ORAVEX_RESERVATION_RESERVATION_VERDICT_H_
#define ORAVEX_RESERVATION_RESERVATION_VERDICT_H_

#include <cstdint>

namespace oravex {

enum class ReservationVerdict : std::int32_t {
  kValid,
  kShortRead,  // fewer bytes than a header or a record: torn or unreadable
  // The header, tested in this order after its length.
  kBadSignature,
  kBadFormatVersion,
  kBadRecordSize,
  // A record on its own, tested in this order after its length.
  kDigestUnavailable,  // the SHA-256 primitive failed
  kDigestMismatch,     // bytes 0..47 changed after the record was written
  kReservedNotZero,    // written by something that is not this format
  kBadKeyNumber,       // key_number < 1
  kBadMagic,           // magic_number outside 1..2147483646
  // A valid record against the records before it, key first.
  kRepeatedKey,
  kRepeatedMagic,
};

// A short lowercase name, such as "digest-mismatch".
const char* VerdictName(ReservationVerdict verdict);

}  // namespace oravex

#endif  // ORAVEX_RESERVATION_RESERVATION_VERDICT_H_
