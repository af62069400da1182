#include "reservation/reservation_replay.h"

#include <algorithm>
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

// Applies one record read with `count` bytes, or names why it cannot be.
ReplayOutcome ApplyOne(ReservationIndex* index, const ReservationRecord& bytes,
                       std::uint32_t count) {
  RecordFields fields;
  const RecordVerdict verdict = CheckReservationRecord(&bytes, count, &fields);
  if (verdict != RecordVerdict::kValid) return FromRecordVerdict(verdict);
  const ReservationKey key{fields.key_hash, fields.key_number};
  if (index->Find(key) != 0) return ReplayOutcome::kRepeatedKey;
  if (index->HasMagic(fields.magic_number)) {
    return ReplayOutcome::kRepeatedMagic;
  }
  index->Add(key, fields.magic_number);
  index->applied_end += kReservationRecordSize;
  return ReplayOutcome::kComplete;
}

}  // namespace

ReplayOutcome ReplayReservationLog(ReservationIndex* index, NativeHandle file,
                                   std::int64_t size) {
  if (index->applied_end >= size) return ReplayOutcome::kComplete;
  const std::int64_t pending =
      (size - index->applied_end) / kReservationRecordSize;
  const std::int64_t block = std::min(pending, kRecordsPerRead);
  std::unique_ptr<ReservationRecord[]> buffer(new ReservationRecord[block]);

  while (index->applied_end < size) {
    const std::int64_t want = std::min(
        (size - index->applied_end) / kReservationRecordSize, block);
    std::uint32_t done = 0;
    if (platform::Read(file, buffer.get(),
                       static_cast<std::uint32_t>(want * kReservationRecordSize),
                       &done) != PlatformStatus::kOk) {
      done = 0;  // a failed read delivers no record
    }
    for (std::int64_t i = 0; i < want; ++i) {
      // Bytes of record i that this read delivered; fewer than 80 is a
      // torn or unreadable record.
      const std::int64_t start = i * kReservationRecordSize;
      const std::int64_t got = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(done) - start, 0, kReservationRecordSize);
      const ReplayOutcome outcome =
          ApplyOne(index, buffer[i], static_cast<std::uint32_t>(got));
      if (outcome != ReplayOutcome::kComplete) {
        ResetReservationIndex(index);
        return outcome;
      }
    }
  }
  return ReplayOutcome::kComplete;
}

}  // namespace oravex
