// POSIX: an open without flock. The library's own opens take flock, and a
// descriptor without one never conflicts with them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/text16.h"
#include "log_file.h"
#include "output.h"

namespace oxlog {

// Links are followed, so a link whose target is gone counts as kMissing. `reason` is written only
// when the result is kUnknown.
PathKind KindOfPath(const std::u16string& path, std::string* reason) {
  std::string native;
  if (!oravex::ToUtf8(path, &native)) {
    *reason = OsReason(EILSEQ);
    return PathKind::kUnknown;
  }
  std::error_code error;
  const std::filesystem::file_status status =
      std::filesystem::status(native, error);
  if (!error) {
    return std::filesystem::is_directory(status) ? PathKind::kFolder
                                                 : PathKind::kOther;
  }
  // A file standing where a folder should be is not "missing".
  if (error == std::errc::no_such_file_or_directory) return PathKind::kMissing;
  *reason = error.message();
  return PathKind::kUnknown;
}

LogFile::~LogFile() {
  if (file_ >= 0) ::close(static_cast<int>(file_));
}

void LogFile::Fail(std::uint32_t code) { reason_ = OsReason(code); }

bool LogFile::Open(const std::u16string& path) {
  std::string native;
  if (!oravex::ToUtf8(path, &native)) {
    Fail(EILSEQ);
    return false;
  }
  int fd;
  do {
    // O_NONBLOCK makes the open of a FIFO without a writer return at once instead of waiting; the
    // S_ISREG test below then refuses it.
    fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail(errno);
    return false;
  }
  // Stored before the checks below, so that the destructor also closes a descriptor they refuse.
  file_ = fd;
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    Fail(errno);
    return false;
  }
  // A folder can be opened read-only, so the open alone does not rule it out.
  if (S_ISDIR(info.st_mode)) {
    Fail(EISDIR);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason_ = "not a regular file";
    return false;
  }
  size_ = info.st_size;
  return true;
}

// On failure size_ keeps its last value.
bool LogFile::RefreshSize() {
  struct stat info;
  if (::fstat(static_cast<int>(file_), &info) != 0) {
    Fail(errno);
    return false;
  }
  size_ = info.st_size;
  return true;
}

bool LogFile::LastWriteTime(std::int64_t* unix_seconds) {
  struct stat info;
  if (::fstat(static_cast<int>(file_), &info) != 0) {
    Fail(errno);
    return false;
  }
  *unix_seconds = info.st_mtim.tv_sec;
  return true;
}

// pread takes its own offset and leaves the descriptor's position alone. With 40 bytes left and 56
// asked for, the first read gives 40, the second 0, and the result is 40 with a reason. After a
// full read reason_ is not touched, so it tells something only when fewer bytes came back.
std::uint32_t LogFile::ReadAt(std::int64_t offset, void* buffer,
                              std::uint32_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t total = 0;
  // A single read may deliver less than asked for without being at the end.
  while (total < count) {
    const ssize_t done = ::pread(static_cast<int>(file_), bytes + total,
                                 count - total, offset + total);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {
      Fail(errno);
      break;
    }
    if (done == 0) {
      reason_ = "the file ends early";
      break;
    }
    total += static_cast<std::uint32_t>(done);
  }
  return total;
}

}  // namespace oxlog
