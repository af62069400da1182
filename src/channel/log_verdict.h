// Which rule of events.wal a header or a record breaks. The library answers
// every verdict but kValid with -3; oxlog prints the verdict's name, so both
// judge a log by the same rules.
#ifndef ORAVEX_CHANNEL_LOG_VERDICT_H_
#define ORAVEX_CHANNEL_LOG_VERDICT_H_

#include <cstdint>

namespace oravex {

enum class EventLogVerdict : std::int32_t {
  kValid,
  // The header, tested in this order.
  kBadSignature,
  kBadFormatVersion,
  kBadHeaderSize,
  kBadLogStamp,  // not > 0
  // A record on the region it would change, tested in this order.
  kLogEndOutOfRange,  // the region's end before the first or at the last
  kBadRecordNumber,   // not the next record_no
  kChecksumMismatch,
  kBadSide,  // not 1 or 2
  kBadKind,  // not 1, 2 or 3
  kPubSeqOutOfOrder,
  kOriginSeqOutOfOrder,
  kBadSubjectId,  // not > 0
  kBadDirection,  // not +1 or -1
  kBadValue1,     // not finite and >= 0
  kBadValue2,     // not finite and > 0
  kBadValue3,     // not finite and >= 0, as are 4 to 6
  kBadValue4,
  kBadValue5,
  kBadValue6,
  kPublisherNotRegistered,
  kAcknowledgementGoesBack,  // below the side's current acknowledgement
  kAcknowledgementBeyondStream,
  kEmptyIdentity,
  kUnterminatedIdentity,
  kSecondRegistration,
};

// A short lowercase name, such as "checksum-mismatch".
const char* VerdictName(EventLogVerdict verdict);

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_LOG_VERDICT_H_
