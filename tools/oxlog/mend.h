// `oxlog mend`: a new log that the library accepts, made from a damaged one
// without giving up anything a host may rely on.
//
// Reservation records stand alone, so every valid record is kept, and each
// dropped record whose magic number can be read, is in range and is used by
// no kept record stays reserved: a record binds it to a held key that no
// host can ask for (HeldKeyHash). Event records chain, so an event log is
// cut at its first invalid record, and the report says what hosts see then.
#ifndef ORAVEX_TOOLS_OXLOG_MEND_H_
#define ORAVEX_TOOLS_OXLOG_MEND_H_

#include <cstdint>
#include <string>
#include <vector>

#include "log_check.h"
#include "reservation/reservation_format.h"

namespace oxlog {

enum class MendStatus : std::int32_t {
  kWritten,
  kNothingToKeep,   // the header is invalid: nothing after it can be read
  kOutputExists,    // never replaced: the output must be a new file
  kOutputIsFolder,  // the output names a folder
  kOutputFailed,    // creating, writing, flushing or renaming failed
  kInputFailed,     // the input could not be read
};

// The key hash under which mend holds a number: the SHA-256 of the 23
// bytes "oxlog mend: held number". A host's key hash is the SHA-256 of an
// even number of bytes (a UTF-16 text), so no host key hashes to it unless
// SHA-256 collides. The key number of a held record is the number it holds.
// False when the digest cannot be computed.
[[nodiscard]] bool HeldKeyHash(oravex::Digest* digest);

// A reservation record that mend did not keep, with what could be read.
struct DroppedReservation {
  enum class Fate : std::int32_t {
    kHeld,         // its number is kept reserved under the held key
    kNumberInUse,  // a kept record or an earlier held one has the number
    kOutOfRange,   // the magic number is outside 1..2147483646
    kUnreadable,   // too few bytes to hold a magic number
    kNoRoom,       // the new log is full
  };
  std::int64_t record = 0;  // from 1
  std::int64_t offset = 0;
  std::int64_t bytes = 0;   // 80, fewer for a torn tail
  std::string rule;         // why it was dropped
  bool key_number_read = false;
  bool magic_read = false;
  std::string key_hash_hex;  // as many bytes as were there
  std::int64_t key_number = 0;
  std::int32_t magic_number = 0;
  Fate fate = Fate::kUnreadable;
};

// What an event log loses at the cut.
struct EventCut {
  std::int64_t dropped_records = 0;  // whole records after the cut
  std::int64_t tail_bytes = 0;       // a torn record's bytes
  // Among the dropped whole records, those whose checksum holds.
  std::int64_t readable = 0;
  std::int64_t publications = 0;
  std::int64_t highest_pub_seq = 0;
  std::int64_t highest_ack[3] = {0, 0, 0};  // by side; 0: none dropped
};

struct MendOptions {
  // Take the input for a reservation log even when neither its header nor
  // its place says so, and write a damaged header anew.
  bool reservation = false;
};

// Whether `path` names a reservation log by its place: a file
// <64 lowercase hex digits>.wal in a folder named MagicReservations.
bool IsReservationLogPath(const std::u16string& path);

struct MendReport {
  MendStatus status = MendStatus::kInputFailed;
  std::string reason;  // the system's reason for an I/O failure
  // kOutputFailed: whether a file is under the output's name even so (the
  // new file was placed, and only the flush of its folder failed).
  bool output_placed = false;
  CheckReport check;
  std::int64_t kept_records = 0;  // valid records copied
  std::int64_t held_records = 0;  // records written to hold numbers
  std::int64_t bytes_written = 0;
  std::vector<DroppedReservation> dropped;  // reservation logs
  EventCut cut;                             // event logs
};

// Checks `input` and writes the mended log to the new file `output`. The
// input is only read. A reservation log's invalid header, which holds
// nothing of its own, is written anew when the input's place or
// `options.reservation` says what the file is (check.header_restored).
MendReport MendLog(const std::u16string& input, const std::u16string& output,
                   const Progress& progress, const MendOptions& options = {});

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_MEND_H_
