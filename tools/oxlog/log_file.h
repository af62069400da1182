// Read-only access to a log file through the library's platform layer, so
// that paths and sharing behave exactly as they do for the library. The
// file is opened sharing reads and writes: a host may keep using the
// channel while the tool looks at its log.
#ifndef ORAVEX_TOOLS_OXLOG_LOG_FILE_H_
#define ORAVEX_TOOLS_OXLOG_LOG_FILE_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace oxlog {

class LogFile {
 public:
  // False when the file cannot be opened or its size cannot be read.
  [[nodiscard]] bool Open(const std::u16string& path);

  std::int64_t size() const { return size_; }
  oravex::NativeHandle handle() const { return file_.get(); }

  // Reads up to `count` bytes at `offset`; returns the bytes delivered,
  // fewer at the end of the file or on a failed read.
  std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count);

 private:
  oravex::UniqueFile file_;
  std::int64_t size_ = 0;
};

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_LOG_FILE_H_
