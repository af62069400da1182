#include "reservation/reservation_replay.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "reservation/reservation_format.h"

namespace oravex {
namespace {

// Whole records per read: up to 64 KiB, so that a first replay of a full
// log takes about 1,200 reads rather than a million.
constexpr std::int64_t kRecordsPerRead = 65536 / kReservationRecordSize;

ReplayOutcome FromRecordVerdict(RecordVerdict verdict) {
  switch (verdict) {
    case RecordVerdict::kValid: return ReplayOutcome::kComplete;
    case RecordVerdict::kShortRead: return ReplayOutcome::kShortRead;
    case RecordVerdict::kDigestUnavailable:
      return ReplayOutcome::kDigestUnavailable;
    case RecordVerdict::kDigestMismatch: return ReplayOutcome::kDigestMismatch;
    case RecordVerdict::kReservedNotZero:
      return ReplayOutcome::kReservedNotZero;
    case RecordVerdict::kBadKeyNumber: return ReplayOutcome::kBadKeyNumber;
    case RecordVerdict::kBadMagic: return ReplayOutcome::kBadMagic;
  }
  return ReplayOutcome::kShortRead;
}

// Records ahead of the one being applied whose table slots are fetched:
// enough to cover a miss to memory at a few nanoseconds per record.
constexpr std::int64_t kPrefetchDistance = 8;

ReplayOutcome FromAddOutcome(ReservationIndex::AddOutcome outcome) {
  switch (outcome) {
    case ReservationIndex::AddOutcome::kAdded: return ReplayOutcome::kComplete;
    case ReservationIndex::AddOutcome::kRepeatedKey:
      return ReplayOutcome::kRepeatedKey;
    case ReservationIndex::AddOutcome::kRepeatedMagic:
      return ReplayOutcome::kRepeatedMagic;
  }
  return ReplayOutcome::kRepeatedKey;
}

ReservationKey KeyOf(const RecordFields& fields) {
  return ReservationKey{fields.key_hash, fields.key_number};
}

// Exactly `count` bytes from `offset`.
bool ReadAt(NativeHandle file, std::int64_t offset, void* buffer,
            std::uint32_t count) {
  std::uint32_t done = 0;
  return platform::Seek(file, offset) == PlatformStatus::kOk &&
         platform::Read(file, buffer, count, &done) == PlatformStatus::kOk &&
         done == count;
}

}  // namespace

ReplayOutcome ReplayReservationLog(ReservationIndex* index, NativeHandle file,
                                   std::int64_t size) {
  if (index->applied_end >= size) return ReplayOutcome::kComplete;
  const std::int64_t pending =
      (size - index->applied_end) / kReservationRecordSize;
  const std::int64_t block = std::min(pending, kRecordsPerRead);
  std::unique_ptr<ReservationRecord[]> buffer(new ReservationRecord[block]);
  std::unique_ptr<RecordFields[]> fields(new RecordFields[block]);

  while (index->applied_end < size) {
    const std::int64_t want = std::min(
        (size - index->applied_end) / kReservationRecordSize, block);
    std::uint32_t done = 0;
    if (platform::Read(file, buffer.get(),
                       static_cast<std::uint32_t>(want * kReservationRecordSize),
                       &done) != PlatformStatus::kOk) {
      done = 0;  // a failed read delivers no record
    }
    // First the single-record rules up to the first record that breaks
    // one, then the records before it against the index, in file order: the
    // first record rejected is the same as when each is judged in turn.
    std::int64_t checked = 0;
    RecordVerdict verdict = RecordVerdict::kValid;
    for (; checked < want; ++checked) {
      // Bytes of this record that the read delivered; fewer than 80 is a
      // torn or unreadable record.
      const std::int64_t start = checked * kReservationRecordSize;
      const std::int64_t got = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(done) - start, 0, kReservationRecordSize);
      verdict = CheckReservationRecord(&buffer[checked],
                                       static_cast<std::uint32_t>(got),
                                       &fields[checked]);
      if (verdict != RecordVerdict::kValid) break;
    }
    for (std::int64_t i = 0; i < checked && i < kPrefetchDistance; ++i) {
      index->Prefetch(KeyOf(fields[i]), fields[i].magic_number);
    }
    for (std::int64_t i = 0; i < checked; ++i) {
      if (i + kPrefetchDistance < checked) {
        const RecordFields& ahead = fields[i + kPrefetchDistance];
        index->Prefetch(KeyOf(ahead), ahead.magic_number);
      }
      const ReplayOutcome outcome = FromAddOutcome(
          index->AddIfNew(KeyOf(fields[i]), fields[i].magic_number));
      if (outcome != ReplayOutcome::kComplete) {
        ResetReservationIndex(index);
        return outcome;
      }
      index->applied_end += kReservationRecordSize;
    }
    if (checked > 0) index->last_record = buffer[checked - 1];
    if (verdict != RecordVerdict::kValid) {
      ResetReservationIndex(index);
      return FromRecordVerdict(verdict);
    }
  }
  return ReplayOutcome::kComplete;
}

bool IndexStillMatchesLog(const ReservationIndex& index, NativeHandle file) {
  if (index.applied_end < kReservationHeaderSize) return true;
  ReservationHeader header;
  if (!ReadAt(file, 0, &header, sizeof(header)) ||
      std::memcmp(&header, &index.header, sizeof(header)) != 0) {
    return false;
  }
  if (index.applied_end == kReservationHeaderSize) return true;
  ReservationRecord last;
  return ReadAt(file, index.applied_end - kReservationRecordSize, &last,
                sizeof(last)) &&
         std::memcmp(&last, &index.last_record, sizeof(last)) == 0;
}

}  // namespace oravex
