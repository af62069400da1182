/*
 * Maps a verdict on a log header or record to a fixed text through a single switch that keeps no
 * state, so that a tool can print the broken rule by name.
 */
#include "channel/log_verdict.h"

namespace oravex {

const char* VerdictName(EventLogVerdict verdict) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a verdict added to the enum without a case here. Each case returns a string literal, which
  // lives as long as the program: callers may keep the pointer and must not free or change it.
  switch (verdict) {
    case EventLogVerdict::kValid: return "valid";
    case EventLogVerdict::kBadSignature: return "bad-signature";
    case EventLogVerdict::kBadFormatVersion: return "bad-format-version";
    case EventLogVerdict::kBadHeaderSize: return "bad-header-size";
    case EventLogVerdict::kBadLogStamp: return "bad-log-stamp";
    case EventLogVerdict::kLogEndOutOfRange: return "log-end-out-of-range";
    case EventLogVerdict::kBadRecordNumber: return "bad-record-number";
    case EventLogVerdict::kChecksumMismatch: return "checksum-mismatch";
    case EventLogVerdict::kBadSide: return "bad-side";
    case EventLogVerdict::kBadKind: return "bad-kind";
    case EventLogVerdict::kPubSeqOutOfOrder: return "pub-seq-out-of-order";
    case EventLogVerdict::kOriginSeqOutOfOrder:
      return "origin-seq-out-of-order";
    case EventLogVerdict::kBadSubjectId: return "bad-subject-id";
    case EventLogVerdict::kBadDirection: return "bad-direction";
    case EventLogVerdict::kBadValue1: return "bad-value1";
    case EventLogVerdict::kBadValue2: return "bad-value2";
    case EventLogVerdict::kBadValue3: return "bad-value3";
    case EventLogVerdict::kBadValue4: return "bad-value4";
    case EventLogVerdict::kBadValue5: return "bad-value5";
    case EventLogVerdict::kBadValue6: return "bad-value6";
    case EventLogVerdict::kPublisherNotRegistered:
      return "publisher-not-registered";
    case EventLogVerdict::kAcknowledgementGoesBack:
      return "acknowledgement-goes-back";
    case EventLogVerdict::kAcknowledgementBeyondStream:
      return "acknowledgement-beyond-stream";
    case EventLogVerdict::kEmptyIdentity: return "empty-identity";
    case EventLogVerdict::kUnterminatedIdentity:
      return "unterminated-identity";
    case EventLogVerdict::kSecondRegistration: return "second-registration";
  }
  // Reached only by a number outside the enum, such as 99 cast to EventLogVerdict, so the result
  // is never null.
  return "unknown";
}

}  // namespace oravex
