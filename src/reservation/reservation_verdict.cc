/*
 * Turns a ReservationVerdict into a fixed text for output, through one switch with a case for each
 * enumerator; the results are string literals, so callers never free them.
 */
#include "reservation/reservation_verdict.h"

namespace oravex {

const char* VerdictName(ReservationVerdict verdict) {
  switch (verdict) {
    case ReservationVerdict::kValid: return "valid";
    case ReservationVerdict::kShortRead: return "short";
    case ReservationVerdict::kBadSignature: return "bad-signature";
    case ReservationVerdict::kBadFormatVersion: return "bad-format-version";
    case ReservationVerdict::kBadRecordSize: return "bad-record-size";
    case ReservationVerdict::kDigestUnavailable: return "digest-unavailable";
    case ReservationVerdict::kDigestMismatch: return "digest-mismatch";
    case ReservationVerdict::kReservedNotZero: return "reserved-not-zero";
    case ReservationVerdict::kBadKeyNumber: return "bad-key-number";
    case ReservationVerdict::kBadMagic: return "bad-magic-number";
    case ReservationVerdict::kRepeatedKey: return "repeated-key";
    case ReservationVerdict::kRepeatedMagic: return "repeated-magic-number";
  }
  // Reached only by a value that is no enumerator, such as 12 cast to the type, as kRepeatedMagic
  // is 11.
  return "unknown";
}

}  // namespace oravex
