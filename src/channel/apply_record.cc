/*
 * Judges a log record against the channel state and carries it into that state only when every
 * rule holds. ApplyRecord checks the room left in the log, then CheckRecord tests what all records
 * share and passes on to the check for the record's kind. The state is written only after kValid,
 * with record number and log end last. SequencesAgree takes a state as it stands and tests the
 * relations that these steps maintain.
 */
#include "channel/apply_record.h"

#include <cstring>

#include "channel/publication.h"
#include "common/text16.h"

namespace oravex {
namespace {

EventLogVerdict CheckPublication(const ChannelState& state,
                                 const LogRecord& record) {
  if (!IsSuccessor(state.last_pub_seq, record.pub_seq)) {
    return EventLogVerdict::kPubSeqOutOfOrder;
  }
  // Indexing by record.side is in range only because CheckRecord refuses every side but 1 and 2
  // before it calls this.
  if (!IsSuccessor(state.last_origin_seq[record.side], record.origin_seq)) {
    return EventLogVerdict::kOriginSeqOutOfOrder;
  }
  const EventLogVerdict values = CheckPublicationValues(record);
  if (values != EventLogVerdict::kValid) return values;
  // Every publication of a side follows its registration.
  if (!IsRegistered(state, record.side)) {
    return EventLogVerdict::kPublisherNotRegistered;
  }
  return EventLogVerdict::kValid;
}

void ApplyPublication(ChannelState& state, const LogRecord& record) {
  PublicationSlot slot{};
  slot.pub_seq = record.pub_seq;
  slot.origin_seq = record.origin_seq;
  slot.subject_id = record.subject_id;
  slot.value1 = record.value1;
  slot.value2 = record.value2;
  slot.value3 = record.value3;
  slot.value4 = record.value4;
  slot.value5 = record.value5;
  slot.value6 = record.value6;
  slot.side = record.side;
  slot.direction = record.direction;
  WriteSlot(RingSlot(state, record.pub_seq), slot);
  // This copy lasts until the same side publishes again, however many items the other side adds to
  // the ring.
  state.last_publication[record.side] = slot;
  // A reader that acquires the new number also sees the filled slot; storing the number first
  // would announce an item not yet written.
  StoreRelease(state.last_pub_seq, record.pub_seq);  // after the slot
  state.last_origin_seq[record.side] = record.origin_seq;
}

// With acked_seq 5 and last_pub_seq 9, a record may acknowledge 5 to 9; 4 goes back and 10 lies
// beyond the stream.
EventLogVerdict CheckAcknowledgement(const ChannelState& state,
                                     const LogRecord& record) {
  // Repeating the current acknowledgement is accepted.
  if (record.pub_seq < state.acked_seq[record.side]) {
    return EventLogVerdict::kAcknowledgementGoesBack;
  }
  if (record.pub_seq > state.last_pub_seq) {
    return EventLogVerdict::kAcknowledgementBeyondStream;
  }
  return EventLogVerdict::kValid;
}

EventLogVerdict CheckRegistration(const ChannelState& state,
                                  const LogRecord& record) {
  if (record.identity[0] == 0) return EventLogVerdict::kEmptyIdentity;
  // A zero in the last unit guarantees a terminator inside the field, so the length + 1 units that
  // ApplyRegistration copies never exceed kIdentityUnits.
  if (record.identity[kIdentityUnits - 1] != 0) {
    return EventLogVerdict::kUnterminatedIdentity;
  }
  // A side registers once.
  if (IsRegistered(state, record.side)) {
    return EventLogVerdict::kSecondRegistration;
  }
  return EventLogVerdict::kValid;
}

void ApplyRegistration(ChannelState& state, const LogRecord& record) {
  std::size_t length = FieldLength(record.identity, kIdentityUnits);
  std::memcpy(state.identity[record.side], record.identity,
              (length + 1) * sizeof(char16_t));
}

}  // namespace

EventLogVerdict CheckRecord(const ChannelState& state, const LogRecord& record,
                            std::uint64_t checksum) {
  if (!IsSuccessor(state.last_record_no, record.record_no)) {
    return EventLogVerdict::kBadRecordNumber;
  }
  // Compared before side and kind are looked at, so a damaged record is reported as a mismatch and
  // not by what its damaged fields seem to say.
  if (checksum != record.checksum) return EventLogVerdict::kChecksumMismatch;
  if (record.side != 1 && record.side != 2) return EventLogVerdict::kBadSide;
  switch (static_cast<RecordKind>(record.kind)) {
    case RecordKind::kPublication:
      return CheckPublication(state, record);
    case RecordKind::kAcknowledgement:
      return CheckAcknowledgement(state, record);
    case RecordKind::kRegistration:
      return CheckRegistration(state, record);
  }
  return EventLogVerdict::kBadKind;
}

bool SequencesAgree(const ChannelState& state) {
  const std::int64_t last = LoadShared(state.last_pub_seq);
  if (last < 0) return false;
  std::int64_t published = 0;  // by the sides so far, at most `last`
  for (int side = 1; side <= 2; ++side) {
    const std::int64_t origin = LoadShared(state.last_origin_seq[side]);
    // With last 5 and side 1 at 3, side 2 may claim at most 2. Subtracting keeps the test free of
    // overflow, which adding two unchecked values would not.
    if (origin < 0 || origin > last - published) return false;
    published += origin;
    const std::int64_t acked = LoadShared(state.acked_seq[side]);
    if (acked < 0 || acked > last) return false;
    const PublicationSlot& latest = state.last_publication[side];
    const std::int64_t latest_seq = LoadShared(latest.pub_seq);
    // A side that has published nothing needs no registration, but its latest slot must still be
    // empty.
    if (origin == 0) {
      if (latest_seq != 0) return false;
      continue;
    }
    if (latest_seq < 1 || latest_seq > last) return false;
    if (latest.origin_seq != origin || latest.side != side) return false;
    if (!IsRegistered(state, side)) return false;
  }
  // Every publication is one side's, and the latest sits in its ring slot.
  if (published != last) return false;
  // An empty stream has no latest slot, so the ring is not read. Only the slot's number is
  // compared, not its values.
  return last == 0 || RingSlot(state, last).pub_seq == last;
}

EventLogVerdict ApplyRecord(ChannelState& state, const LogRecord& record,
                            std::uint64_t checksum) {
  // The end of the applied records never passes the log's limit.
  const std::int64_t end = LoadShared(state.log_end);
  // Subtracting the record size avoids overflow for a huge end. An end exactly at the bound
  // passes, and the record then fills the log to kMaxLogSize.
  if (end < kLogHeaderSize || end > kMaxLogSize - kLogRecordSize) {
    return EventLogVerdict::kLogEndOutOfRange;
  }
  const EventLogVerdict verdict = CheckRecord(state, record, checksum);
  if (verdict != EventLogVerdict::kValid) return verdict;
  switch (static_cast<RecordKind>(record.kind)) {
    case RecordKind::kPublication:
      ApplyPublication(state, record);
      break;
    case RecordKind::kAcknowledgement:
      state.acked_seq[record.side] = record.pub_seq;
      break;
    case RecordKind::kRegistration:
      ApplyRegistration(state, record);
      break;
  }
  state.last_record_no = record.record_no;
  // Uses the end that was range-checked above, not a second read of the shared field, so the
  // stored value stays within the limit.
  state.log_end = end + kLogRecordSize;
  return EventLogVerdict::kValid;
}

}  // namespace oravex
