// Brings a ReservationIndex up to the end of its log by applying, in file
// order, the records appended since the index was last brought up to date,
// and tells whether the log is still the one an index was built from.
#ifndef ORAVEX_RESERVATION_RESERVATION_REPLAY_H_
#define ORAVEX_RESERVATION_RESERVATION_REPLAY_H_

#include <cstdint>

#include "platform/platform.h"
#include "reservation/reservation_index.h"

namespace oravex {

// How a replay ended. Everything but kComplete is a damaged log.
enum class ReplayOutcome : std::int32_t {
  kComplete,
  kShortRead,          // a record could not be read whole
  kDigestUnavailable,  // the SHA-256 primitive failed on a record
  kDigestMismatch,     // a record's bytes no longer match its digest
  kReservedNotZero,    // a record's reserved field is set
  kBadKeyNumber,       // a record's key_number is below 1
  kBadMagic,           // a record's magic_number is outside 1..2147483646
  kRepeatedKey,        // an earlier record has the same key
  kRepeatedMagic,      // an earlier record has the same magic number
};

// Reads from the file's current position, which must be index->applied_end,
// up to `size` (a valid log size), testing each record before it is
// applied. On damage the index is reset, so that the next call reads and
// tests the whole log again; while the file stays as it is, that call fails
// at the same record.
[[nodiscard]] ReplayOutcome ReplayReservationLog(ReservationIndex* index,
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
