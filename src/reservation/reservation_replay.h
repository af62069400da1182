// Brings a ReservationIndex up to the end of its log by applying, in file
// order, the records appended since the index was last brought up to date,
// and tells whether the log is still the one an index was built from.
#ifndef ORAVEX_RESERVATION_RESERVATION_REPLAY_H_
#define ORAVEX_RESERVATION_RESERVATION_REPLAY_H_

#include <cstdint>

#include "platform/platform.h"
#include "reservation/reservation_index.h"

namespace oravex {

// Applies, in file order, `count` records that a read of them put in
// `records`, of which it delivered `delivered` bytes, to an index whose
// applied_end is where the first of them starts. Each record is tested
// before it is applied; the first that breaks a rule is named, and the
// records before it stay applied. Reads nothing and takes no lock, so that
// a reader of a log's bytes judges them as a replay does.
[[nodiscard]] ReservationVerdict ApplyReservationRecords(
    ReservationIndex* index, const ReservationRecord* records,
    std::int64_t count, std::int64_t delivered);

// Binds a valid record's key to its number unless an earlier record holds
// either: the key is tested first, then the number.
[[nodiscard]] ReservationVerdict AddReservation(ReservationIndex* index,
                                                const RecordFields& fields);

// Reads from the file's current position, which must be index->applied_end,
// up to `size` (a valid log size), testing each record before it is
// applied. On damage the index is reset, so that the next call reads and
// tests the whole log again; while the file stays as it is, that call fails
// at the same record.
[[nodiscard]] ReservationVerdict ReplayReservationLog(ReservationIndex* index,
                                                      NativeHandle file,
                                                      std::int64_t size);

// True while the file still holds, where the index read them, the header
// and the last record that the index applied: the index describes a prefix
// of this very log. An index that has not read its header yet is not
// checked. The file is at least index.applied_end bytes long. Moves the
// file position; a failed read counts as a difference.
[[nodiscard]] bool IndexStillMatchesLog(const ReservationIndex& index,
                                        NativeHandle file);

}  // namespace oravex

#endif  // ORAVEX_RESERVATION_RESERVATION_REPLAY_H_
