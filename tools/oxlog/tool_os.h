// What oxlog needs from the operating system beyond the library's platform
// layer: its arguments as UTF-16, whether a stream is a terminal, and a
// read-only view of a live channel's region. tool_os_posix.cc and
// tool_os_win32.cc each define it; the build compiles one.
#ifndef ORAVEX_TOOLS_OXLOG_TOOL_OS_H_
#define ORAVEX_TOOLS_OXLOG_TOOL_OS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "channel/region_layout.h"

namespace oxlog {

// The program's arguments after its name, as UTF-16. False when one of
// them cannot be converted.
bool CommandLine(int argc, char** argv, std::vector<std::u16string>* args);

// Readies the console for UTF-8 output.
void PrepareConsole();

bool IsTerminal(std::FILE* stream);

enum class RegionStatus : std::int32_t {
  kOk,
  kNotFound,  // no process has the channel open
  kTooSmall,  // the object exists but is not a whole region
  kFailed,
};

// A read-only mapping of a channel's region; unmapped when destroyed.
class RegionView {
 public:
  RegionView() = default;
  RegionView(const RegionView&) = delete;
  RegionView& operator=(const RegionView&) = delete;
  ~RegionView();

  // Maps the region of `channel` for reading only; the channel's hosts are
  // not disturbed and nothing in the region is written.
  [[nodiscard]] RegionStatus Open(const std::u16string& channel);

  const oravex::ChannelState* state() const { return state_; }

 private:
  const oravex::ChannelState* state_ = nullptr;
  std::intptr_t mapping_ = 0;  // Windows: the mapping handle
};

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_TOOL_OS_H_
