// OX_MagicReservation: looks up, and on request reserves, the magic number
// of a key in its account's reservation log.
//
// Locks, taken in this order and released in reverse by their owners:
// the process-wide reservation lock, then the account's named mutex; the
// log is opened last and closed first. Nothing is held between calls but
// the ReservationCache, and what the platform keeps of the log's and the
// mutex's handles for the next call (keep_file, keep_mutex), which gives
// every outcome of a fresh open; Windows keeps nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/result_codes.h"
#include "common/text16.h"
#include "common/wait_budget.h"
#include "common/whole_file.h"
#include "oravex.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "reservation/reservation_format.h"
#include "reservation/reservation_index.h"
#include "reservation/reservation_replay.h"

namespace oravex {
namespace {

constexpr std::size_t kMaxAccountUnits = 32;
constexpr std::size_t kMaxKeyTextUnits = 1023;
constexpr std::size_t kMaxBaseDirUnits = 220;

// Serialises every call of the process, for all accounts; guards the cache.
std::mutex g_reservation_lock;
ReservationCache g_reservation_cache;

using Clock = std::chrono::steady_clock;

// What a call may spend from the start of its mutex wait to its open of the
// log, and the pause between opens that another open refused.
constexpr auto kCallWaitBudget = std::chrono::milliseconds(kMutexWaitMs);
constexpr auto kOpenRetryPause = std::chrono::milliseconds(1);

// Opens the log for a call, which holds the account's mutex: read and
// write, other readers only. Another open that still holds the log is most
// likely that of a holder that died: the mutex passes on before the dead
// process's files are closed, and they are closed soon after. So a sharing
// conflict is tried again until `deadline`.
PlatformStatus OpenLog(const std::u16string& path, FileDisposition disposition,
                       Clock::time_point deadline, KeptFile* file) {
  bool created = false;
  for (;;) {
    const PlatformStatus opened = platform::OpenFile(
        path.c_str(), FilePurpose::kLog, disposition, file->out(), &created);
    const Clock::time_point now = Clock::now();
    if (opened != PlatformStatus::kSharingViolation || now >= deadline) {
      return opened;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(kOpenRetryPause, deadline - now));
  }
}

bool IsDigitText(const OX_CHAR* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
  }
  return true;
}

std::int32_t MagicReservation(const OX_CHAR* account, const OX_CHAR* key_text,
                              std::int64_t key_number,
                              std::int32_t preferred_magic,
                              const OX_CHAR* base_dir, std::int32_t allocate) {
  // Step 1: arguments, in a fixed order; the digits of the account last.
  const std::size_t account_length =
      account != nullptr ? BoundedLength(account, kMaxAccountUnits) : 0;
  if (account_length == 0 || account_length > kMaxAccountUnits) {
    return kInvalidArgument;
  }
  const std::size_t key_length =
      key_text != nullptr ? BoundedLength(key_text, kMaxKeyTextUnits) : 0;
  if (key_length == 0 || key_length > kMaxKeyTextUnits) return kInvalidArgument;
  if (key_number < 1) return kInvalidArgument;
  if (preferred_magic < kMinMagic || preferred_magic > kMaxMagic) {
    return kInvalidArgument;
  }
  const std::size_t base_length =
      base_dir != nullptr ? BoundedLength(base_dir, kMaxBaseDirUnits) : 0;
  if (base_length == 0 || base_length > kMaxBaseDirUnits) {
    return kInvalidArgument;
  }
  if (allocate != 0 && allocate != 1) return kInvalidArgument;
  if (!IsDigitText(account, account_length)) return kInvalidArgument;

  // Step 2: digests.
  Digest account_hash;
  ReservationKey key;
  key.key_number = key_number;
  if (!HashText(CopyText(account, account_length), &account_hash) ||
      !HashText(CopyText(key_text, key_length), &key.key_hash)) {
    return kInconsistent;
  }

  // Step 3: names.
  ReservationPaths paths;
  if (!ResolveReservationPaths(CopyText(base_dir, base_length), account_hash,
                               &paths)) {
    return kInvalidArgument;
  }

  // Steps 4 to 6. Declaration order is the reverse of the release order.
  std::lock_guard<std::mutex> lock(g_reservation_lock);
  KeptMutex mutex;
  if (platform::CreateNamedMutex(paths.mutex_name.c_str(), mutex.out()) !=
      PlatformStatus::kOk) {
    return kIoFailure;
  }
  MutexOwnership ownership;
  const Clock::time_point deadline = Clock::now() + kCallWaitBudget;
  switch (ownership.Wait(mutex.get(), kMutexWaitMs)) {
    case PlatformStatus::kOk:
      break;
    case PlatformStatus::kAbandoned:
      // Its owner died during a call, perhaps mid-append: trust nothing
      // this process read before, until the log has been read again.
      g_reservation_cache[paths.log_path].reset_owed = true;
      break;
    default:
      return kMutexFailure;
  }

  // Steps 7 and 8. The log that the platform kept from the last call, still
  // under its path, shows that the directory is there; otherwise the
  // reservation directory comes first (the base must exist), then the open.
  // A lookup never creates the log; a reservation creates it, whole with
  // its header, when it is missing.
  KeptFile file;
  const std::u16string log_path = ExtendedLengthPath(paths.log_path);
  PlatformStatus opened =
      platform::ReopenKeptFile(log_path.c_str(), file.out());
  if (opened != PlatformStatus::kOk) {
    switch (platform::MakeDirectory(
        ExtendedLengthPath(paths.reservation_dir).c_str(),
        DirectoryOwner::kLibrary)) {
      case PlatformStatus::kOk:
      case PlatformStatus::kAlreadyExists:
        break;
      default:
        return kIoFailure;
    }
    opened = OpenLog(log_path, FileDisposition::kOpenExisting, deadline, &file);
  }
  if (opened == PlatformStatus::kNotFound) {
    if (allocate == 0) return kNothing;
    // The log vanished while this process remembers records of it: those
    // reservations are gone, which nothing here may paper over. The empty
    // file left under the name keeps every process from starting afresh.
    if (g_reservation_cache[paths.log_path].applied_end > 0) {
      if (OpenLog(log_path, FileDisposition::kOpenAlways, deadline, &file) !=
          PlatformStatus::kOk) {
        return kIoFailure;
      }
      return kInconsistent;
    }
    const ReservationHeader header = MakeReservationHeader();
    if (CreateWholeFile(log_path.c_str(), &header, sizeof(header)) !=
        PlatformStatus::kOk) {
      return kIoFailure;
    }
    opened =
        OpenLog(log_path, FileDisposition::kOpenExisting, deadline, &file);
  }
  if (opened != PlatformStatus::kOk) return kIoFailure;

  // Step 9.
  std::int64_t size = 0;
  if (platform::FileSize(file.get(), &size) != PlatformStatus::kOk) {
    return kIoFailure;
  }

  // Step 10: the library never leaves a log without its header, so an empty
  // one is another's, or a wiped log whose numbers hosts may hold.
  if (size == 0) return kInconsistent;

  // Step 11: 1..15 bytes, a torn record or too many records.
  std::int64_t records = 0;
  if (CheckReservationLogSize(size, &records) != LogSizeVerdict::kValid) {
    return kInconsistent;
  }

  // Step 12.
  ReservationIndex& index = g_reservation_cache[paths.log_path];

  // Step 13: the index holds only while it describes a prefix of this very
  // file. A shorter file, another file at the same path, or other bytes
  // where the index read its header and last record: the log was replaced.
  FileIdentity identity;
  if (platform::Identity(file.get(), &identity) != PlatformStatus::kOk) {
    return kIoFailure;
  }
  if (index.reset_owed || index.applied_end > size ||
      (index.applied_end > 0 && (index.source != identity ||
                                 !IndexStillMatchesLog(index, file.get())))) {
    ResetReservationIndex(&index);
  }

  // Step 14: the header, once per index.
  if (index.applied_end == 0) {
    if (platform::Seek(file.get(), 0) != PlatformStatus::kOk) {
      return kIoFailure;
    }
    ReservationHeader header;
    std::uint32_t done = 0;
    if (platform::Read(file.get(), &header, sizeof(header), &done) !=
            PlatformStatus::kOk ||
        CheckReservationHeader(&header, done) != ReservationVerdict::kValid) {
      return kInconsistent;
    }
    index.applied_end = kReservationHeaderSize;
    index.source = identity;
    index.header = header;
    index.Reserve(static_cast<std::size_t>(records));
  }

  // Steps 15 and 16: only what was appended since this process last looked.
  if (platform::Seek(file.get(), index.applied_end) != PlatformStatus::kOk) {
    return kIoFailure;
  }
  if (ReplayReservationLog(&index, file.get(), size) !=
      ReservationVerdict::kValid) {
    return kInconsistent;
  }

  // Steps 17 and 18: a bound key keeps its number, whatever is preferred.
  const std::int32_t bound = index.Find(key);
  if (bound != 0) return bound;
  if (allocate == 0) return kNothing;

  // Steps 19 and 20.
  std::int32_t magic = 0;
  if (!FindFreeMagic(&index, preferred_magic, &magic)) return kCapacity;
  if (index.size() >= static_cast<std::size_t>(kMaxReservationRecords)) {
    return kCapacity;
  }

  // Step 21.
  ReservationRecord record;
  if (!MakeReservationRecord(key.key_hash, key.key_number, magic, &record)) {
    return kInconsistent;
  }

  // Step 22: the replay left the position at the end of the file. A failed
  // write leaves no part of the record; after a failed flush the file may
  // or may not hold it. Either way the next call reads it all again.
  if (AppendWhole(file.get(), size, &record, sizeof(record)) !=
          PlatformStatus::kOk ||
      platform::Flush(file.get()) != PlatformStatus::kOk) {
    ResetReservationIndex(&index);
    return kIoFailure;
  }

  // Step 23.
  index.Add(key, magic);
  index.applied_end += kReservationRecordSize;
  index.last_record = record;
  return magic;
}

}  // namespace
}  // namespace oravex

extern "C" OX_API std::int32_t OX_MagicReservation(
    const OX_CHAR* account, const OX_CHAR* key_text, std::int64_t key_number,
    std::int32_t preferred_magic, const OX_CHAR* base_dir,
    std::int32_t allocate) {
  // Nothing may unwind into the host: memory exhaustion or a failing lock
  // ends the call with everything released by the owners above.
  try {
    return oravex::MagicReservation(account, key_text, key_number,
                                    preferred_magic, base_dir, allocate);
  } catch (...) {
    return oravex::kIoFailure;
  }
}
