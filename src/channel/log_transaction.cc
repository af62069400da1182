#include "channel/log_transaction.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/result_codes.h"
#include "common/text16.h"
#include "common/time_stamp.h"
#include "common/wait_budget.h"
#include "common/whole_file.h"

namespace oravex {
namespace {

// Replay reads whole records in blocks of about 1 MiB; a multiple of 16, so
// that the vector checksum kernels take every record of a full block.
constexpr std::int64_t kReplayBlockRecords = 496;

// Writes `count` bytes at `end`, the file's size, and flushes them. A write
// that fails leaves none of them; after a failed flush they may be there.
bool AppendAndFlush(NativeHandle file, std::int64_t end, const void* bytes,
                    std::uint32_t count) {
  return platform::SetFilePosition(file, end) == PlatformStatus::kOk &&
         AppendWhole(file, end, bytes, count) == PlatformStatus::kOk &&
         platform::FlushFile(file) == PlatformStatus::kOk;
}

LogHeader NewLogHeader() {
  LogHeader header{};
  header.signature = kChannelSignature;
  header.log_stamp = NowStamp();
  header.format_version = kLogFormatVersion;
  header.header_size = kLogHeaderSize;
  return header;
}

// Opens the log as a transaction holds it: read and write, readers only;
// the handle that the side's last transaction suspended is taken back when
// it still names the file. A missing log is created first, with its header,
// and appears only whole. Under an initialised region a missing log was
// removed: nothing is made.
std::int32_t OpenLog(SideContext& context, const ChannelState& state,
                     UniqueFile* file) {
  const std::u16string path = ChannelFilePath(context, kEventLogName);
  switch (platform::ResumeFile(context.event_log.in_out(), path.c_str())) {
    case PlatformStatus::kOk:
      *file = std::move(context.event_log);
      return 0;
    case PlatformStatus::kNotFound:
      break;
    default:
      return kIoFailure;  // another open holds it, as a fresh open would find
  }
  bool created = false;
  PlatformStatus opened =
      platform::OpenFile(path.c_str(), FilePurpose::kLog,
                         FileDisposition::kOpenExisting, file->out(), &created);
  if (opened == PlatformStatus::kNotFound) {
    if (state.signature == kChannelSignature) return kInconsistent;
    const LogHeader header = NewLogHeader();
    if (CreateWholeFile(path.c_str(), &header, sizeof header) !=
        PlatformStatus::kOk) {
      return kIoFailure;
    }
    opened = platform::OpenFile(path.c_str(), FilePurpose::kLog,
                                FileDisposition::kOpenExisting, file->out(),
                                &created);
  }
  return opened == PlatformStatus::kOk ? 0 : kIoFailure;
}

// A short or failed read counts as an inconsistency, like a bad field.
std::int32_t ReadAndCheckHeader(NativeHandle file, LogHeader* header) {
  std::uint32_t read = 0;
  if (platform::ReadFile(file, header, sizeof *header, &read) !=
          PlatformStatus::kOk ||
      read != sizeof *header) {
    return kInconsistent;
  }
  return CheckLogHeader(*header) == EventLogVerdict::kValid ? 0
                                                           : kInconsistent;
}

// The region is written by other processes too, so a text read from it must
// end inside its slot.
bool IdentitiesAreTerminated(const ChannelState& state) {
  for (const char16_t* identity : state.identity) {
    if (FieldLength(identity, kIdentityUnits) == kIdentityUnits) return false;
  }
  return true;
}

// A record written at a log_end that disagrees with the record count
// (0 to kMaxLogRecords) would sit where no replay expects it, and the log
// would never open again.
bool EndMatchesRecordCount(std::int64_t end, std::int64_t records) {
  return records >= 0 && records <= kMaxLogRecords &&
         end == kLogHeaderSize + kLogRecordSize * records;
}

// Records that start between `end` and `size`, for a header-sized `end`
// below `size`. An end that another process moved off a record boundary
// leaves a tail shorter than a record, which is read as one and found
// short.
std::int64_t RecordsToRead(std::int64_t end, std::int64_t size) {
  return (size - end + kLogRecordSize - 1) / kLogRecordSize;
}

// Applies every record between `end`, the region's log_end where the file
// position stands, and `size`. The position is followed here rather than
// read back from the region, which another process may write meanwhile.
std::int32_t ReplayLog(NativeHandle file, ChannelState& state,
                       std::int64_t end, std::int64_t size) {
  std::int64_t pending = RecordsToRead(end, size);
  std::int64_t block_records =
      pending < kReplayBlockRecords ? pending : kReplayBlockRecords;
  std::unique_ptr<LogRecord[]> block(new LogRecord[block_records]);
  std::uint64_t checksums[kReplayBlockRecords];
  while (end < size) {
    std::int64_t wanted = RecordsToRead(end, size);
    if (wanted > block_records) wanted = block_records;
    std::uint32_t bytes = static_cast<std::uint32_t>(wanted * kLogRecordSize);
    std::uint32_t read = 0;
    if (platform::ReadFile(file, block.get(), bytes, &read) !=
        PlatformStatus::kOk) {
      return kInconsistent;  // a failed read
    }
    std::int64_t whole = read / kLogRecordSize;
    RecordChecksums(block.get(), static_cast<std::size_t>(whole), checksums);
    for (std::int64_t i = 0; i < whole; ++i) {
      if (ApplyRecord(state, block[i], checksums[i]) !=
          EventLogVerdict::kValid) {
        return kInconsistent;  // the records before it stay applied
      }
    }
    if (read != bytes) return kInconsistent;  // a short read
    end += bytes;
  }
  return 0;
}

std::int32_t OpenAndReplay(LogTransaction& transaction, SideContext& context) {
  ChannelState& state = *context.region_view.get();
  if (std::int32_t status = OpenLog(context, state, &transaction.log_file)) {
    return status;
  }
  std::int64_t size = 0;
  if (platform::GetFileSize(transaction.log_file.get(), &size) !=
      PlatformStatus::kOk) {
    return kIoFailure;
  }
  // A new handle reads from offset 0; only writing the header moves it.
  if (size == 0) {
    // An empty log under an initialised region was replaced or emptied.
    if (state.signature == kChannelSignature) return kInconsistent;
    // Another's empty file: the header goes in place, whole or not at all.
    const LogHeader header = NewLogHeader();
    if (!AppendAndFlush(transaction.log_file.get(), 0, &header,
                        sizeof header)) {
      return kIoFailure;
    }
    size = kLogHeaderSize;
    if (platform::SetFilePosition(transaction.log_file.get(), 0) !=
        PlatformStatus::kOk) {
      return kIoFailure;
    }
  }
  if (!LogSizeIsValid(size)) return kInconsistent;
  LogHeader header;
  if (std::int32_t status =
          ReadAndCheckHeader(transaction.log_file.get(), &header)) {
    return status;
  }
  if (state.signature != kChannelSignature) InitialiseRegion(state, header);
  if (state.layout_version != kRegionLayoutVersion) return kInconsistent;
  // A region never takes records from another log.
  if (state.log_stamp != header.log_stamp) return kInconsistent;
  // Read once: another process may write the region meanwhile.
  const std::int64_t end = state.log_end;
  // An end before the first record, or the file lost records that the
  // region has applied.
  if (end < kLogHeaderSize || size < end) return kInconsistent;
  if (!IdentitiesAreTerminated(state)) return kInconsistent;
  // Caught up already: nothing to read, and an append seeks for itself.
  if (end == size) return 0;
  if (platform::SetFilePosition(transaction.log_file.get(), end) !=
      PlatformStatus::kOk) {
    return kIoFailure;
  }
  return ReplayLog(transaction.log_file.get(), state, end, size);
}

}  // namespace

void InitialiseRegion(ChannelState& state, const LogHeader& header) {
  std::memset(&state, 0, sizeof state);
  state.signature = kChannelSignature;
  state.layout_version = kRegionLayoutVersion;
  state.log_stamp = header.log_stamp;
  state.region_stamp = NowStamp();
  state.log_end = kLogHeaderSize;
}

LogTransaction BeginLogTransaction(SideContext& context) {
  LogTransaction transaction;
  if (!context.channel_mutex.is_open() || !context.region_view.is_mapped()) {
    transaction.status = kIoFailure;  // no side is open
    return transaction;
  }
  // A region whose memory something outside the library cut short cannot
  // be touched, not even to record a fault; every call of every process
  // fails as one without a view until the last user lets it go, and the
  // next open rebuilds it from the log. A forked child's view fails here
  // too. Checked again once the wait is over, since the region may be cut
  // during it; the mutex is then given back at once, so that nothing is
  // recorded.
  if (!RegionIsWhole(context)) {
    transaction.status = kIoFailure;
    return transaction;
  }
  const PlatformStatus waited =
      transaction.channel_lock.Wait(context.channel_mutex.get(), kMutexWaitMs);
  if (waited != PlatformStatus::kOk && waited != PlatformStatus::kAbandoned) {
    transaction.status = kMutexFailure;
    return transaction;
  }
  if (!RegionIsWhole(context)) {
    transaction.channel_lock.Release();
    transaction.status = kIoFailure;
    return transaction;
  }
  if (waited == PlatformStatus::kAbandoned) {
    // Its owner died mid-call: whatever it was doing may be half done.
    context.region_view->fault = kMutexFailure;
    transaction.status = kMutexFailure;
    return transaction;
  }
  // Read once: another mapper may write it at any time. Only the channel's
  // own codes are reported as stored; anything else is damage.
  const std::int32_t fault = context.region_view->fault;
  if (fault != 0) {
    transaction.status = IsChannelFault(fault) ? fault : kInconsistent;
    return transaction;
  }
  transaction.status = OpenAndReplay(transaction, context);
  return transaction;
}

std::int32_t AppendRecord(LogTransaction& transaction, SideContext& context,
                          LogRecord& record) {
  if (transaction.status != 0) return transaction.status;
  ChannelState& state = *context.region_view.get();
  // Each read once: another process may write the region meanwhile.
  const std::int64_t records = state.last_record_no;
  const std::int64_t end = state.log_end;
  if (records >= kMaxLogRecords) return transaction.status = kCapacity;
  if (!EndMatchesRecordCount(end, records)) {
    return transaction.status = kInconsistent;
  }
  record.record_no = records + 1;
  record.checksum = RecordChecksum(record);
  // A record that the log's rules refuse would stop every later replay, so
  // it is refused before anything is written.
  if (!SequencesAgree(state) ||
      CheckRecord(state, record, record.checksum) != EventLogVerdict::kValid) {
    return transaction.status = kInconsistent;
  }
  // Written and flushed before the region changes: no process ever sees a
  // change that the log does not hold.
  if (!AppendAndFlush(transaction.log_file.get(), end, &record,
                      sizeof record)) {
    return transaction.status = kIoFailure;
  }
  if (ApplyRecord(state, record, record.checksum) != EventLogVerdict::kValid) {
    return transaction.status = kInconsistent;
  }
  return kDone;
}

void EndTransaction(LogTransaction& transaction, SideContext& context,
                    std::int32_t fault_status) {
  // The region is checked again: a call can fail because it was cut.
  if (transaction.channel_lock.owns() && fault_status != 0 &&
      context.region_view.is_mapped() && RegionIsWhole(context)) {
    context.region_view->fault = fault_status;
  }
  // The log stays with the side, without its lock, for the next transaction.
  if (transaction.log_file.is_open()) {
    platform::SuspendFile(transaction.log_file.in_out());
    context.event_log = std::move(transaction.log_file);
  }
  transaction.channel_lock.Release();
}

}  // namespace oravex
