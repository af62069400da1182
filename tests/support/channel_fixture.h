// Shared pieces of the channel tests: a fresh base directory and channel
// name per test, the paths the library uses, direct access to the mapped
// region, and a writer of event logs for fixtures.
#ifndef ORAVEX_TESTS_SUPPORT_CHANNEL_FIXTURE_H_
#define ORAVEX_TESTS_SUPPORT_CHANNEL_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel/log_format.h"
#include "oravex.h"
#include "support/ox_text.h"

namespace oravex_test {

// A valid publication's values; tests change single fields.
struct Item {
  std::int64_t subject_id = 7;
  std::int32_t direction = 1;
  double value1 = 1.5, value2 = 2.5, value3 = 0, value4 = 4, value5 = 5,
         value6 = 6;
};

std::int64_t Publish(int side, std::int64_t origin_seq, const Item& item = {});
std::int64_t PublicationKnown(int side, std::int64_t origin_seq,
                              const Item& item = {});

struct Polled {
  std::int64_t pub_seq = -99;
  std::int32_t side = -99;
  std::int64_t subject_id = -99;
  std::int32_t direction = -99;
  double values[6] = {-99, -99, -99, -99, -99, -99};
};
std::int32_t Poll(int side, std::int64_t after, Polled* polled);

// The open side's mapped region, or null.
const oravex::ChannelState* Region();

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::int32_t Open(int side, const std::u16string& identity = u"desk-1");
  std::u16string ChannelDir() const;
  std::u16string LogPath() const;
  std::u16string SideFile(int side, const char* suffix) const;
  std::int64_t LogSize() const;
  std::string LogBytes() const;

  std::u16string base_;
  std::u16string channel_;
};

// Writes event logs record by record with correct numbers and checksums,
// straight to a file.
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
  // Replaces the file's contents with the log.
  bool WriteTo(const std::u16string& path);
  // Appends what was added since the last write; keeps memory small for
  // large fixtures.
  bool AppendTo(const std::u16string& path);

  std::int64_t records() const { return next_record_no_ - 1; }
  std::int64_t next_record_no() const { return next_record_no_; }
  std::int64_t pub_seq() const { return pub_seq_; }

 private:
  std::string bytes_;
  std::int64_t next_record_no_ = 1;
  std::int64_t pub_seq_ = 0;
  std::int64_t origin_seq_[3] = {0, 0, 0};
  std::int64_t acked_[3] = {0, 0, 0};
};

// Helpers for child roles: a result code as an exit code and back.
inline int ExitCodeOf(std::int64_t result) {
  return static_cast<int>(result < 0 ? 100 - result : result);
}
inline std::int64_t ResultOf(int exit_code) {
  return exit_code >= 100 ? 100 - exit_code : exit_code;
}

// Waits until `path` exists; false after timeout_ms.
bool WaitForPath(const std::u16string& path, std::uint32_t timeout_ms);

std::string ToUtf8String(const std::u16string& text);
std::u16string FromUtf8String(const std::string& text);

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_CHANNEL_FIXTURE_H_
