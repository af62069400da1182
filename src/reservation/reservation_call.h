// The frame of every registry call. It takes the process-wide reservation
// lock, then the account's named mutex; opens the account's log, making the
// reservation directory first unless the log suspended by the account's
// last call is still there; and brings the account's index up to the end
// of the log, read afresh when the log is not the one the index was read
// from. The call then looks a key up, or appends one record. Every exit
// releases what was taken, in reverse order: the log, the mutex, the lock.
// Between calls the registry holds the ReservationCache and, for the
// accounts used last, the log and the mutex suspended (account_handles.h).
#ifndef ORAVEX_RESERVATION_RESERVATION_CALL_H_
#define ORAVEX_RESERVATION_RESERVATION_CALL_H_

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "platform/process_lock.h"
#include "reservation/account_handles.h"
#include "reservation/reservation_format.h"
#include "reservation/reservation_index.h"

namespace oravex {

// Whether a call may make the account's log: a lookup never does, a
// reservation makes a missing log, whole with its header.
enum class LogCreation : std::int32_t { kNever, kWhenMissing };

class ReservationCall {
 public:
  ReservationCall() = default;
  ReservationCall(const ReservationCall&) = delete;
  ReservationCall& operator=(const ReservationCall&) = delete;
  // Suspends the log, releases the mutex, suspends its handle and keeps
  // both for the account's next call; then the process-wide lock ends.
  ~ReservationCall();

  // Opens the frame on the account that `paths` name; `paths` outlives the
  // call. 0 when the call goes
  // on: the locks are held, and either the account has no log and
  // `creation` is kNever (has_log() is false), or the index holds every
  // record of the log. Otherwise the call's result, a negative code, with
  // the index reset where the log gave it cause to be read again.
  [[nodiscard]] std::int32_t Open(const ReservationPaths& paths,
                                  LogCreation creation);

  bool has_log() const { return has_log_; }

  // The account's index, up to the end of its log; once Open gave 0 and
  // while has_log().
  ReservationIndex& index() { return *index_; }

  // Binds `key` to `magic`, both new to the index, with one record appended
  // whole to the log and flushed, then added to the index: `magic`, or a
  // negative code: kCapacity when the log holds as many records as it may.
  // A failed write or flush resets the index, since the log may or may not
  // hold the record.
  [[nodiscard]] std::int32_t Append(const ReservationKey& key,
                                    std::int32_t magic);

 private:
  [[nodiscard]] std::int32_t OpenLog(
      const ReservationPaths& paths, LogCreation creation,
      std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] std::int32_t CatchUp(const ReservationPaths& paths);

  std::unique_lock<ProcessLock> lock_;
  const ReservationPaths* paths_ = nullptr;
  UniqueMutex mutex_;
  MutexOwnership ownership_;
  UniqueFile file_;
  bool has_log_ = false;
  ReservationIndex* index_ = nullptr;
  std::int64_t size_ = 0;  // the log's, as the replay read it
};

}  // namespace oravex

#endif  // ORAVEX_RESERVATION_RESERVATION_CALL_H_
