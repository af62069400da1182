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

// Records ahead of the one being applied whose table slots are fetched:
// enough to cover a miss to memory at a few nanoseconds per record.
constexpr std::int64_t kPrefetchDistance = 8;

ReservationKey KeyOf(const RecordFields& fields) {
  return ReservationKey{fields.key_hash, fields.key_number};
}

// Exactly `count` bytes from `offset`.
bool ReadAt(NativeHandle file, std::int64_t offset, void* buffer,
            std::uint32_t count) {
  std::uint32_t done = 0;
  return platform::SetFilePosition(file, offset) == PlatformStatus::kOk &&
         platform::ReadFile(file, buffer, count, &done) ==
             PlatformStatus::kOk &&
         done == count;
}

// ApplyReservationRecords with room for `count` fields given, so that a
// replay allocates it once for all its reads.
ReservationVerdict ApplyWithFields(ReservationIndex* index,
                                   const ReservationRecord* records,
                                   std::int64_t count, std::int64_t delivered,
                                   RecordFields* fields) {
  // First the single-record rules up to the first record that breaks one,
  // then the records before it against the index, in file order: the first
  // record rejected is the same as when each is judged in turn.
  std::int64_t checked = 0;
  ReservationVerdict verdict = ReservationVerdict::kValid;
  for (; checked < count; ++checked) {
    // Bytes of this record that the read delivered; fewer than 80 is a
    // torn or unreadable record.
    const std::int64_t start = checked * kReservationRecordSize;
    const std::int64_t got = std::clamp<std::int64_t>(
        delivered - start, 0, kReservationRecordSize);
    verdict = CheckReservationRecord(&records[checked],
                                     static_cast<std::uint32_t>(got),
                                     &fields[checked]);
    if (verdict != ReservationVerdict::kValid) break;
  }
  for (std::int64_t i = 0; i < checked && i < kPrefetchDistance; ++i) {
    index->Prefetch(KeyOf(fields[i]), fields[i].magic_number);
  }
  for (std::int64_t i = 0; i < checked; ++i) {
    if (i + kPrefetchDistance < checked) {
      const RecordFields& ahead = fields[i + kPrefetchDistance];
      index->Prefetch(KeyOf(ahead), ahead.magic_number);
    }
    const ReservationVerdict added = AddReservation(index, fields[i]);
    if (added != ReservationVerdict::kValid) return added;
    index->applied_end += kReservationRecordSize;
    index->last_record = records[i];
  }
  return verdict;
}

}  // namespace

ReservationVerdict AddReservation(ReservationIndex* index,
                                  const RecordFields& fields) {
  switch (index->AddIfNew(KeyOf(fields), fields.magic_number)) {
    case ReservationIndex::AddOutcome::kAdded:
      return ReservationVerdict::kValid;
    case ReservationIndex::AddOutcome::kRepeatedKey:
      return ReservationVerdict::kRepeatedKey;
    case ReservationIndex::AddOutcome::kRepeatedMagic:
      return ReservationVerdict::kRepeatedMagic;
  }
  return ReservationVerdict::kRepeatedKey;
}

ReservationVerdict ApplyReservationRecords(ReservationIndex* index,
                                           const ReservationRecord* records,
                                           std::int64_t count,
                                           std::int64_t delivered) {
  std::unique_ptr<RecordFields[]> fields(new RecordFields[count]);
  return ApplyWithFields(index, records, count, delivered, fields.get());
}

ReservationVerdict ReplayReservationLog(ReservationIndex* index,
                                        NativeHandle file, std::int64_t size) {
  if (index->applied_end >= size) return ReservationVerdict::kValid;
  const std::int64_t pending =
      (size - index->applied_end) / kReservationRecordSize;
  const std::int64_t block = std::min(pending, kRecordsPerRead);
  std::unique_ptr<ReservationRecord[]> buffer(new ReservationRecord[block]);
  std::unique_ptr<RecordFields[]> fields(new RecordFields[block]);

  while (index->applied_end < size) {
    const std::int64_t want = std::min(
        (size - index->applied_end) / kReservationRecordSize, block);
    std::uint32_t done = 0;
    if (platform::ReadFile(
            file, buffer.get(),
            static_cast<std::uint32_t>(want * kReservationRecordSize),
            &done) != PlatformStatus::kOk) {
      done = 0;  // a failed read delivers no record
    }
    const ReservationVerdict verdict =
        ApplyWithFields(index, buffer.get(), want, done, fields.get());
    if (verdict != ReservationVerdict::kValid) {
      ResetReservationIndex(index);
      return verdict;
    }
  }
  return ReservationVerdict::kValid;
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
