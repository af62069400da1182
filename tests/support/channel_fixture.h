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
#include "channel/region_layout.h"
#include "platform/handle_owners.h"
#include "platform/platform.h"
#include "oravex.h"
#include "support/log_writer.h"
#include "support/ox_text.h"

namespace oravex_test {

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

// A second user of a channel's region, mapped through the native table as
// another process would: it keeps the region (and its fault) alive while
// no side is open, and writes it as another mapper can.
class RegionUser {
 public:
  bool Open(const std::u16string& channel);
  void Close();
  oravex::ChannelState& state() const { return *view_.get(); }

 private:
  // Declared so that the view ends before its mapping.
  oravex::UniqueRegion mapping_;
  oravex::UniqueView<oravex::ChannelState> view_;
};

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
