/*
 * Builds publication records from plain values, checks their fields against the log's rules, and
 * compares a stored publication with a candidate. The functions keep no state and touch neither
 * the region nor the log, so numbering, writing and applying a record are left to the log
 * transaction.
 */
#include "channel/publication.h"

#include <cmath>

namespace oravex {
namespace {

bool IsNonNegativeFinite(double value) {
  // The comparison alone would let positive infinity through. Negative zero passes, since it
  // compares equal to zero.
  return std::isfinite(value) && value >= 0.0;
}
bool IsPositiveFinite(double value) {
  return std::isfinite(value) && value > 0.0;
}

}  // namespace

// Returns the first broken rule in the order of the enum: a record with subject_id 0 and value2 0
// gives kBadSubjectId. Of the six values, only value2 must be above zero.
EventLogVerdict CheckPublicationValues(const LogRecord& record) {
  if (record.subject_id <= 0) return EventLogVerdict::kBadSubjectId;
  if (record.direction != 1 && record.direction != -1) {
    return EventLogVerdict::kBadDirection;
  }
  if (!IsNonNegativeFinite(record.value1)) return EventLogVerdict::kBadValue1;
  if (!IsPositiveFinite(record.value2)) return EventLogVerdict::kBadValue2;
  if (!IsNonNegativeFinite(record.value3)) return EventLogVerdict::kBadValue3;
  if (!IsNonNegativeFinite(record.value4)) return EventLogVerdict::kBadValue4;
  if (!IsNonNegativeFinite(record.value5)) return EventLogVerdict::kBadValue5;
  if (!IsNonNegativeFinite(record.value6)) return EventLogVerdict::kBadValue6;
  return EventLogVerdict::kValid;
}

LogRecord CandidatePublication(std::int32_t side, std::int64_t origin_seq,
                               std::int64_t subject_id, std::int32_t direction,
                               double value1, double value2, double value3,
                               double value4, double value5, double value6) {
  // Zeroing leaves pub_seq, record_no and checksum at 0. AppendRecord sets the last two but not
  // pub_seq, which must be set before the append.
  LogRecord record{};
  record.origin_seq = origin_seq;
  record.subject_id = subject_id;
  record.value1 = value1;
  record.value2 = value2;
  record.value3 = value3;
  record.value4 = value4;
  record.value5 = value5;
  record.value6 = value6;
  record.kind = static_cast<std::int32_t>(RecordKind::kPublication);
  record.side = side;
  record.direction = direction;
  return record;
}

// Leaves out pub_seq, which a candidate doesn't have yet. The doubles are compared exactly,
// without a tolerance, so the smallest difference makes another publication, though 0.0 equals
// -0.0.
bool SamePublication(const PublicationSlot& stored,
                     const LogRecord& candidate) {
  return stored.origin_seq == candidate.origin_seq &&
         stored.subject_id == candidate.subject_id &&
         stored.side == candidate.side &&
         stored.direction == candidate.direction &&
         stored.value1 == candidate.value1 &&
         stored.value2 == candidate.value2 &&
         stored.value3 == candidate.value3 &&
         stored.value4 == candidate.value4 &&
         stored.value5 == candidate.value5 &&
         stored.value6 == candidate.value6;
}

}  // namespace oravex
