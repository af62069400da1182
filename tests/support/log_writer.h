// Builds event logs record by record with correct numbers and checksums,
// for test fixtures and fuzz inputs.
#ifndef ORAVEX_TESTS_SUPPORT_LOG_WRITER_H_
#define ORAVEX_TESTS_SUPPORT_LOG_WRITER_H_

#include <cstdint>
#include <string>

#include "channel/log_format.h"

namespace oravex_test {

// A valid publication's values; tests change single fields.
struct Item {
  std::int64_t subject_id = 7;
  std::int32_t direction = 1;
  double value1 = 1.5, value2 = 2.5, value3 = 0, value4 = 4, value5 = 5,
         value6 = 6;
};

// Writes event logs with correct numbers and checksums, straight to a file
// or into memory.
class LogWriter {
 public:
  explicit LogWriter(std::int64_t log_stamp = 0x01DC000000000000);
  LogWriter& Register(int side, const std::u16string& identity);
  LogWriter& PublishItem(int side, const Item& item = {});
  LogWriter& Ack(int side, std::int64_t seq);
  // Appends `record` as given except record_no and checksum.
  LogWriter& Add(oravex::LogRecord record);
  // Appends `record` exactly as given.
  LogWriter& AddRaw(const oravex::LogRecord& record);
  // Appends `count` acknowledgements that repeat side's current one.
  LogWriter& RepeatAcks(int side, std::int64_t count);
  // Appends acknowledgements that repeat side's current one to the file,
  // in chunks, until the log holds `total_records`: large fixtures without
  // holding gigabytes in memory.
  bool FillWithAcks(const std::u16string& path, int side,
                    std::int64_t total_records);
  // Replaces the file's contents with the log.
  bool WriteTo(const std::u16string& path);
  // Appends what was added since the last write; keeps memory small for
  // large fixtures.
  bool AppendTo(const std::u16string& path);

  // What was added since the last write, header included at first.
  const std::string& bytes() const { return bytes_; }
  // The records alone, for a writer that has not written yet.
  std::string records() const { return bytes_.substr(oravex::kLogHeaderSize); }

  std::int64_t records_added() const { return next_record_no_ - 1; }
  std::int64_t next_record_no() const { return next_record_no_; }
  std::int64_t pub_seq() const { return pub_seq_; }

 private:
  std::string bytes_;
  std::int64_t next_record_no_ = 1;
  std::int64_t pub_seq_ = 0;
  std::int64_t origin_seq_[3] = {0, 0, 0};
  std::int64_t acked_[3] = {0, 0, 0};
};

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_LOG_WRITER_H_
