// The handle behind a POSIX file of the table: what open_file makes, and
// what the file operations, suspended ones included, share of it.
#ifndef ORAVEX_PLATFORM_POSIX_FILES_H_
#define ORAVEX_PLATFORM_POSIX_FILES_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace oravex {
namespace posix {

// What decides the outcome of opening a path for writing, apart from locks.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;

  static FileStamp Of(const struct stat& info);
  friend bool operator==(const FileStamp& a, const FileStamp& b);
};

struct PosixFile {
  int fd = -1;
  // The file position of SetFilePointerEx; reads and writes go through
  // pread and pwrite, so that moving it costs no call.
  std::int64_t position = 0;
  // Set while the directory entry of a file this open created is not yet
  // known to be on stable storage.
  bool parent_sync_pending = false;
  std::string parent;
  // Set for a log (FilePurpose::kLog), the only open that suspend_file
  // suspends; and the file's stamp once known.
  bool is_log = false;
  bool stamp_known = false;
  FileStamp stamp;
  std::int64_t change_time = 0;  // st_ctim in ns, with the stamp
  // The size seen by the open, until this handle writes.
  bool size_known = false;
  std::int64_t size = 0;
  // The name of a temporary file not yet placed, removed when it closes.
  std::string temporary_path;
};

inline PosixFile* FileOf(NativeHandle file) {
  return reinterpret_cast<PosixFile*>(file);
}

void RememberStamp(PosixFile* handle, const struct stat& info);

// The stamp of the handle's file, from one fstat the first time it is
// needed; false when that fails.
bool KnowStamp(PosixFile* handle);

}  // namespace posix
}  // namespace oravex

#endif  // ORAVEX_PLATFORM_POSIX_FILES_H_
