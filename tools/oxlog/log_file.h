// Read-only access to a log that hosts may be using at the same moment.
// The reader is one the library admits beside its own opens: on POSIX it
// takes no lock at all, on Windows it shares reading and writing. So a
// host's calls never fail because the tool is reading.
// log_file_posix.cc and log_file_win32.cc each define it.
#ifndef ORAVEX_TOOLS_OXLOG_LOG_FILE_H_
#define ORAVEX_TOOLS_OXLOG_LOG_FILE_H_

#include <cstdint>
#include <string>

namespace oxlog {

enum class PathKind : std::int32_t {
  kMissing,
  kFolder,
  kOther,    // a file, or something else that is not a folder
  kUnknown,  // cannot be told; the reason says why
};

// What is at `path` now, following links.
PathKind KindOfPath(const std::u16string& path, std::string* reason);

class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // False when the file cannot be opened, is not a regular file, or its
  // size cannot be read; reason() then says why.
  [[nodiscard]] bool Open(const std::u16string& path);

  // The size when opened, or when last refreshed.
  std::int64_t size() const { return size_; }
  // Reads the size again (a live log grows); false when that fails.
  [[nodiscard]] bool RefreshSize();
  // When the file was last written, in seconds since 1970-01-01 UTC.
  [[nodiscard]] bool LastWriteTime(std::int64_t* unix_seconds);

  // Reads up to `count` bytes at `offset`; returns the bytes delivered,
  // fewer at the end of the file or on a failed read (reason() says which).
  std::uint32_t ReadAt(std::int64_t offset, void* buffer, std::uint32_t count);

  const std::string& reason() const { return reason_; }

 private:
  void Fail(std::uint32_t code);

  std::intptr_t file_ = -1;  // a descriptor, or a HANDLE on Windows
  std::int64_t size_ = 0;
  std::string reason_;
};

}  // namespace oxlog

#endif  // ORAVEX_TOOLS_OXLOG_LOG_FILE_H_
