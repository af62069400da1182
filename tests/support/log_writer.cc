/*
 * Assembles a log as raw bytes in memory: the constructor lays down the header, and the record
 * builders fill a LogRecord and hand it to Add, which numbers it, computes its checksum and
 * appends it. WriteTo and AppendTo move the pending bytes to a file and empty the buffer, while
 * the record number and sequence counters run on. A large log can therefore be written in pieces,
 * with later records continuing the numbering of those already in the file.
 */
#include "support/log_writer.h"

#include <vector>

#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "support/test_os.h"

namespace oravex_test {

using oravex::LogRecord;
using oravex::RecordKind;

LogWriter::LogWriter(std::int64_t log_stamp) {
  oravex::LogHeader header{};
  header.signature = oravex::kChannelSignature;
  header.log_stamp = log_stamp;
  header.format_version = oravex::kLogFormatVersion;
  header.header_size = oravex::kLogHeaderSize;
  bytes_.assign(reinterpret_cast<const char*>(&header), sizeof header);
}

// The identity must fit the record's field, since its whole length is copied without a terminator.
// The rest of the field stays zero from the initialization.
LogWriter& LogWriter::Register(int side, const std::u16string& identity) {
  LogRecord record{};
  record.kind = static_cast<std::int32_t>(RecordKind::kRegistration);
  record.side = side;
  identity.copy(record.identity, identity.size());
  return Add(record);
}

// The publication number is shared by all sides, while the origin number counts per side.
// Publishing from sides 1, 2, 1 on a new writer gives pub_seq 1, 2, 3 and origin_seq 1, 1, 2.
// `side` indexes arrays of three, so it must be 0 to 2.
LogWriter& LogWriter::PublishItem(int side, const Item& item) {
  LogRecord record{};
  record.pub_seq = ++pub_seq_;
  record.origin_seq = ++origin_seq_[side];
  record.subject_id = item.subject_id;
  record.value1 = item.value1;
  record.value2 = item.value2;
  record.value3 = item.value3;
  record.value4 = item.value4;
  record.value5 = item.value5;
  record.value6 = item.value6;
  record.kind = static_cast<std::int32_t>(RecordKind::kPublication);
  record.side = side;
  record.direction = item.direction;
  return Add(record);
}

LogWriter& LogWriter::Ack(int side, std::int64_t seq) {
  LogRecord record{};
  record.pub_seq = seq;
  record.kind = static_cast<std::int32_t>(RecordKind::kAcknowledgement);
  record.side = side;
  // Remembered for RepeatAcks. The number is not compared with what was published, so a test can
  // acknowledge any value.
  acked_[side] = seq;
  return Add(record);
}

LogWriter& LogWriter::Add(LogRecord record) {
  record.record_no = next_record_no_++;
  // Computed last, from the record as it will be stored; a field changed after this would no
  // longer match the checksum.
  record.checksum = oravex::RecordChecksum(record);
  bytes_.append(reinterpret_cast<const char*>(&record), sizeof record);
  return *this;
}

LogWriter& LogWriter::AddRaw(const LogRecord& record) {
  // The counter advances even though the record keeps its own number, so a following Add continues
  // as if this one had been numbered in turn.
  ++next_record_no_;
  bytes_.append(reinterpret_cast<const char*>(&record), sizeof record);
  return *this;
}

// Works in batches so that the checksums are computed many at a time: a count of 10000 runs as
// 4096, 4096 and 1808. A count of zero or less adds nothing.
LogWriter& LogWriter::RepeatAcks(int side, std::int64_t count) {
  constexpr std::int64_t kBatch = 4096;
  std::vector<LogRecord> batch(kBatch);
  std::vector<std::uint64_t> sums(kBatch);
  while (count > 0) {
    std::int64_t n = count < kBatch ? count : kBatch;
    for (std::int64_t i = 0; i < n; ++i) {
      LogRecord& record = batch[i];
      // The batch is reused, so each slot is cleared of the previous round's values, its checksum
      // included.
      record = LogRecord{};
      record.record_no = next_record_no_++;
      // Zero when this side has not acknowledged anything yet.
      record.pub_seq = acked_[side];
      record.kind = static_cast<std::int32_t>(RecordKind::kAcknowledgement);
      record.side = side;
    }
    oravex::RecordChecksums(batch.data(), n, sums.data());
    for (std::int64_t i = 0; i < n; ++i) {
      batch[i].checksum = sums[i];
      bytes_.append(reinterpret_cast<const char*>(&batch[i]), sizeof(LogRecord));
    }
    count -= n;
  }
  return *this;
}

// The first append also writes what was pending, header included. With 3 records added and a total
// of 120003, the rounds add 50000, 50000 and 20000. If the total is already reached, nothing is
// written and pending bytes stay in memory.
bool LogWriter::FillWithAcks(const std::u16string& path, int side,
                             std::int64_t total_records) {
  constexpr std::int64_t kChunk = 50000;
  while (records_added() < total_records) {
    std::int64_t remaining = total_records - records_added();
    RepeatAcks(side, remaining < kChunk ? remaining : kChunk);
    if (!AppendTo(path)) return false;
  }
  return true;
}

bool LogWriter::WriteTo(const std::u16string& path) {
  bool ok = WriteWholeFile(path, bytes_);
  // Cleared even when the write failed, unlike AppendTo, which keeps the bytes on failure.
  bytes_.clear();
  return ok;
}

bool LogWriter::AppendTo(const std::u16string& path) {
  using oravex::PlatformStatus;
  oravex::UniqueFile file;
  bool created = false;
  std::int64_t size = 0;
  if (oravex::platform::OpenFile(path.c_str(), oravex::FilePurpose::kLease,
                                 oravex::FileDisposition::kOpenAlways,
                                 file.out(), &created) != PlatformStatus::kOk ||
      oravex::platform::GetFileSize(file.get(), &size) != PlatformStatus::kOk ||
      oravex::platform::SetFilePosition(file.get(), size) !=
          PlatformStatus::kOk) {
    return false;
  }
  // Pieces of 4 MiB keep each count within the 32 bits that WriteFile takes. A buffer of 5 MiB
  // goes out as 4194304 and then 1048576 bytes.
  constexpr std::size_t kChunk = 1 << 22;
  for (std::size_t at = 0; at < bytes_.size(); at += kChunk) {
    std::uint32_t count = static_cast<std::uint32_t>(
        bytes_.size() - at < kChunk ? bytes_.size() - at : kChunk);
    std::uint32_t written = 0;
    // A write reported as kOk but short is also a failure, as otherwise the log would have a gap
    // before the next piece.
    if (oravex::platform::WriteFile(file.get(), bytes_.data() + at, count,
                                    &written) != PlatformStatus::kOk ||
        written != count) {
      return false;
    }
  }
  bytes_.clear();
  return true;
}

}  // namespace oravex_test
