#include "reservation/reservation_call.h"

#include <algorithm>
#include <string>
#include <thread>

#include "common/result_codes.h"
#include "common/wait_budget.h"
#include "common/whole_file.h"
#include "reservation/reservation_replay.h"
#include "reservation/reservation_verdict.h"

namespace oravex {
namespace {

// The registry's process-wide state. Made at load and never destroyed, as
// the channel's side context is: another thread may still be inside a call
// while the process exits.
struct RegistryState {
  // Serialises every call of the process, for all accounts; guards the
  // caches.
  ProcessLock lock;
  ReservationCache cache;
  AccountHandleCache handles;
};

RegistryState* const g_registry = new RegistryState;

// At normal exit and at unload, the indexes' memory is given back and the
// kept handles are closed, so that the last user of each account mutex
// removes its name; but only while no call is running. A call that starts
// afterwards opens and reads its log afresh.
struct CacheReleaseAtExit {
  CacheReleaseAtExit() = default;
  CacheReleaseAtExit(const CacheReleaseAtExit&) = delete;
  CacheReleaseAtExit& operator=(const CacheReleaseAtExit&) = delete;
  ~CacheReleaseAtExit() {
    std::unique_lock<ProcessLock> lock(g_registry->lock, std::try_to_lock);
    if (lock.owns_lock()) {
      g_registry->handles.Clear();
      g_registry->cache.clear();
    }
  }
};

const CacheReleaseAtExit kCacheReleaseAtExit;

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
PlatformStatus OpenLogFile(const std::u16string& path,
                           FileDisposition disposition,
                           Clock::time_point deadline, UniqueFile* file) {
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

}  // namespace

ReservationCall::~ReservationCall() {
  if (paths_ == nullptr) return;
  // The log before the mutex, so that no other call meets the log held.
  AccountHandles handles;
  if (file_.is_open()) platform::SuspendFile(file_.in_out());
  handles.log = std::move(file_);
  ownership_.Release();
  platform::SuspendMutex(mutex_.in_out());
  handles.mutex = std::move(mutex_);
  g_registry->handles.Keep(paths_->log_path, std::move(handles));
}

std::int32_t ReservationCall::Open(const ReservationPaths& paths,
                                   LogCreation creation) {
  lock_ = std::unique_lock<ProcessLock>(g_registry->lock);
  paths_ = &paths;
  AccountHandles kept;
  g_registry->handles.Take(paths.log_path, &kept);
  mutex_ = std::move(kept.mutex);
  file_ = std::move(kept.log);
  if (platform::ResumeMutex(mutex_.in_out()) != PlatformStatus::kOk &&
      platform::CreateNamedMutex(paths.mutex_name.c_str(), mutex_.out()) !=
          PlatformStatus::kOk) {
    return kIoFailure;
  }
  const Clock::time_point deadline = Clock::now() + kCallWaitBudget;
  switch (ownership_.Wait(mutex_.get(), kMutexWaitMs)) {
    case PlatformStatus::kOk:
      break;
    case PlatformStatus::kAbandoned:
      // Its owner died during a call, perhaps mid-append: trust nothing
      // this process read before, until the log has been read again.
      g_registry->cache[paths.log_path].reset_owed = true;
      break;
    default:
      return kMutexFailure;
  }

  if (const std::int32_t failure = OpenLog(paths, creation, deadline)) {
    return failure;
  }
  if (!has_log()) return 0;
  return CatchUp(paths);
}

std::int32_t ReservationCall::OpenLog(const ReservationPaths& paths,
                                      LogCreation creation,
                                      Clock::time_point deadline) {
  const std::u16string log_path = ExtendedLengthPath(paths.log_path);
  // The log that the account's last call suspended, still under its path,
  // shows that the directory is there.
  PlatformStatus opened = platform::ResumeFile(file_.in_out(), log_path.c_str());
  if (opened != PlatformStatus::kOk) {
    // Only the reservation directory is made; the base must exist.
    switch (platform::MakeDirectory(
        ExtendedLengthPath(paths.reservation_dir).c_str(),
        DirectoryOwner::kLibrary)) {
      case PlatformStatus::kOk:
      case PlatformStatus::kAlreadyExists:
        break;
      default:
        return kIoFailure;
    }
    opened =
        OpenLogFile(log_path, FileDisposition::kOpenExisting, deadline, &file_);
  }
  if (opened == PlatformStatus::kNotFound) {
    if (creation == LogCreation::kNever) return 0;
    // The log vanished while this process remembers records of it: those
    // reservations are gone, which nothing here may paper over. The empty
    // file left under the name keeps every process from starting afresh.
    if (g_registry->cache[paths.log_path].applied_end > 0) {
      if (OpenLogFile(log_path, FileDisposition::kOpenAlways, deadline,
                      &file_) != PlatformStatus::kOk) {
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
        OpenLogFile(log_path, FileDisposition::kOpenExisting, deadline, &file_);
  }
  if (opened != PlatformStatus::kOk) return kIoFailure;
  has_log_ = true;
  return 0;
}

std::int32_t ReservationCall::CatchUp(const ReservationPaths& paths) {
  if (platform::GetFileSize(file_.get(), &size_) != PlatformStatus::kOk) {
    return kIoFailure;
  }
  // The library never leaves a log without its header, so an empty one is
  // another's, or a wiped log whose numbers hosts may hold.
  if (size_ == 0) return kInconsistent;
  // 1..15 bytes, a torn record or too many records.
  std::int64_t records = 0;
  if (CheckReservationLogSize(size_, &records) != LogSizeVerdict::kValid) {
    return kInconsistent;
  }

  index_ = &g_registry->cache[paths.log_path];
  ReservationIndex& index = *index_;
  // The index holds only while it describes a prefix of this very file. A
  // shorter file, another file at the same path, a change at the length the
  // index left, or other bytes where the index read its header and last
  // record: the log was replaced or rewritten.
  FileIdentity identity;
  if (platform::GetFileIdentity(file_.get(), &identity) !=
      PlatformStatus::kOk) {
    return kIoFailure;
  }
  const bool rewritten_in_place = index.applied_end == size_ &&
                                  identity.last_change != index.last_change;
  if (index.reset_owed || index.applied_end > size_ ||
      (index.applied_end > 0 &&
       (index.source != identity || rewritten_in_place ||
        !IndexStillMatchesLog(index, file_.get())))) {
    ResetReservationIndex(&index);
  }

  // The header is read once per index.
  if (index.applied_end == 0) {
    if (platform::SetFilePosition(file_.get(), 0) != PlatformStatus::kOk) {
      return kIoFailure;
    }
    ReservationHeader header;
    std::uint32_t done = 0;
    if (platform::ReadFile(file_.get(), &header, sizeof(header), &done) !=
            PlatformStatus::kOk ||
        CheckReservationHeader(&header, done) != ReservationVerdict::kValid) {
      return kInconsistent;
    }
    index.applied_end = kReservationHeaderSize;
    index.source = identity;
    index.header = header;
    index.Reserve(static_cast<std::size_t>(records));
  }

  // Only what was appended since this process last looked.
  if (platform::SetFilePosition(file_.get(), index.applied_end) !=
      PlatformStatus::kOk) {
    return kIoFailure;
  }
  if (ReplayReservationLog(&index, file_.get(), size_) !=
      ReservationVerdict::kValid) {
    return kInconsistent;
  }
  index.last_change = identity.last_change;
  return 0;
}

std::int32_t ReservationCall::Append(const ReservationKey& key,
                                     std::int32_t magic) {
  ReservationIndex& index = *index_;
  if (index.size() >= static_cast<std::size_t>(kMaxReservationRecords)) {
    return kCapacity;
  }
  ReservationRecord record;
  if (!MakeReservationRecord(key.key_hash, key.key_number, magic, &record)) {
    return kInconsistent;
  }
  // The replay left the position at the end of the file. A failed write
  // leaves no part of the record; after a failed flush the file may or may
  // not hold it. Either way the next call reads it all again.
  if (AppendWhole(file_.get(), size_, &record, sizeof(record)) !=
          PlatformStatus::kOk ||
      platform::FlushFile(file_.get()) != PlatformStatus::kOk) {
    ResetReservationIndex(&index);
    return kIoFailure;
  }
  index.Add(key, magic);
  index.applied_end += kReservationRecordSize;
  index.last_record = record;
  // This append's own change, so that the next call tells another's from
  // it. Asking for it also makes file systems with coarse times stamp the
  // next change finely.
  std::int64_t size = 0;
  FileIdentity changed;
  if (platform::GetFileSize(file_.get(), &size) != PlatformStatus::kOk ||
      platform::GetFileIdentity(file_.get(), &changed) != PlatformStatus::kOk) {
    ResetReservationIndex(&index);
    return magic;
  }
  index.last_change = changed.last_change;
  return magic;
}

}  // namespace oravex
