#include "support/channel_fixture.h"

#include <cstring>

#include "channel/side_context.h"
#include "common/text16.h"
#include "platform/platform.h"
#include "support/test_os.h"

namespace oravex_test {

using oravex::LogRecord;
using oravex::RecordKind;

std::int64_t Publish(int side, std::int64_t origin_seq, const Item& item) {
  return OX_Publish(side, origin_seq, item.subject_id, item.direction,
                    item.value1, item.value2, item.value3, item.value4,
                    item.value5, item.value6);
}

std::int64_t PublicationKnown(int side, std::int64_t origin_seq,
                              const Item& item) {
  return OX_PublicationKnown(side, origin_seq, item.subject_id, item.direction,
                             item.value1, item.value2, item.value3,
                             item.value4, item.value5, item.value6);
}

std::int32_t Poll(int side, std::int64_t after, Polled* p) {
  return OX_Poll(side, after, &p->pub_seq, &p->side, &p->subject_id,
                 &p->direction, &p->values[0], &p->values[1], &p->values[2],
                 &p->values[3], &p->values[4], &p->values[5]);
}

const oravex::ChannelState* Region() {
  return oravex::TheSideContext().region_view;
}

void ChannelTest::SetUp() {
  base_ = MakeTempDir();
  channel_ = UniqueName("ch");
}

void ChannelTest::TearDown() {
  OX_Close();
  RemoveTree(base_);
}

std::int32_t ChannelTest::Open(int side, const std::u16string& identity) {
  return OX_Init(Ox(channel_).c_str(), side, Ox(identity).c_str(),
                 Ox(base_).c_str());
}

std::u16string ChannelTest::ChannelDir() const {
  return base_ + oravex::kPathSeparator + u"VYN703_" + channel_;
}

std::u16string ChannelTest::LogPath() const {
  return ChannelDir() + oravex::kPathSeparator + u"events.wal";
}

std::u16string ChannelTest::SideFile(int side, const char* suffix) const {
  return ChannelDir() + oravex::kPathSeparator + u"side" +
         static_cast<char16_t>(u'0' + side) + U16(suffix);
}

std::int64_t ChannelTest::LogSize() const { return FileSizeOf(LogPath()); }

std::string ChannelTest::LogBytes() const {
  std::string bytes;
  ReadWholeFile(LogPath(), &bytes);
  return bytes;
}

LogWriter::LogWriter(std::int64_t log_stamp) {
  oravex::LogHeader header{};
  header.signature = oravex::kChannelSignature;
  header.log_stamp = log_stamp;
  header.format_version = oravex::kLogFormatVersion;
  header.header_size = oravex::kLogHeaderSize;
  bytes_.assign(reinterpret_cast<const char*>(&header), sizeof header);
}

LogWriter& LogWriter::Register(int side, const std::u16string& identity) {
  LogRecord record{};
  record.kind = static_cast<std::int32_t>(RecordKind::kRegistration);
  record.side = side;
  identity.copy(record.identity, identity.size());
  return Add(record);
}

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
  acked_[side] = seq;
  return Add(record);
}

LogWriter& LogWriter::Add(LogRecord record) {
  record.record_no = next_record_no_++;
  record.checksum = oravex::RecordChecksum(record);
  bytes_.append(reinterpret_cast<const char*>(&record), sizeof record);
  return *this;
}

LogWriter& LogWriter::AddRaw(const LogRecord& record) {
  ++next_record_no_;
  bytes_.append(reinterpret_cast<const char*>(&record), sizeof record);
  return *this;
}

LogWriter& LogWriter::RepeatAcks(int side, std::int64_t count) {
  constexpr std::int64_t kBatch = 4096;
  std::vector<LogRecord> batch(kBatch);
  std::vector<std::uint64_t> sums(kBatch);
  while (count > 0) {
    std::int64_t n = count < kBatch ? count : kBatch;
    for (std::int64_t i = 0; i < n; ++i) {
      LogRecord& record = batch[i];
      record = LogRecord{};
      record.record_no = next_record_no_++;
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

bool LogWriter::WriteTo(const std::u16string& path) {
  bool ok = WriteWholeFile(path, bytes_);
  bytes_.clear();
  return ok;
}

bool LogWriter::AppendTo(const std::u16string& path) {
  using oravex::PlatformStatus;
  oravex::UniqueFile file;
  bool created = false;
  std::int64_t size = 0;
  if (oravex::platform::OpenFile(path.c_str(), oravex::FileAccess::kReadWrite,
                                 oravex::FileShare::kNone,
                                 oravex::FileDisposition::kOpenAlways,
                                 file.out(), &created) != PlatformStatus::kOk ||
      oravex::platform::FileSize(file.get(), &size) != PlatformStatus::kOk ||
      oravex::platform::Seek(file.get(), size) != PlatformStatus::kOk) {
    return false;
  }
  constexpr std::size_t kChunk = 1 << 22;
  for (std::size_t at = 0; at < bytes_.size(); at += kChunk) {
    std::uint32_t count = static_cast<std::uint32_t>(
        bytes_.size() - at < kChunk ? bytes_.size() - at : kChunk);
    std::uint32_t written = 0;
    if (oravex::platform::Write(file.get(), bytes_.data() + at, count,
                                &written) != PlatformStatus::kOk ||
        written != count) {
      return false;
    }
  }
  bytes_.clear();
  return true;
}

bool WaitForPath(const std::u16string& path, std::uint32_t timeout_ms) {
  for (std::uint32_t waited = 0; waited <= timeout_ms; waited += 10) {
    if (PathExists(path)) return true;
    SleepMs(10);
  }
  return false;
}

std::string ToUtf8String(const std::u16string& text) {
  std::string out;
  oravex::ToUtf8(text, &out);
  return out;
}

std::u16string FromUtf8String(const std::string& text) {
  std::u16string out;
  oravex::ToUtf16(text, &out);
  return out;
}

}  // namespace oravex_test
