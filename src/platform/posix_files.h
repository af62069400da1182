// The handle behind a POSIX file of the table: what open_file makes, and
// what the file operations and the kept descriptors share of it.
#ifndef ORAVEX_PLATFORM_POSIX_FILES_H_
#define ORAVEX_PLATFORM_POSIX_FILES_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/posix_kept.h"

namespace oravex {
namespace posix {

struct PosixFile {
  int fd = -1;
  // The file position of SetFilePointerEx; reads and writes go through
  // pread and pwrite, so that moving it costs no call.
  std::int64_t position = 0;
  // Set while the directory entry of a file this open created is not yet
  // known to be on stable storage.
  bool parent_sync_pending = false;
  std::string parent;
  // A log's path (FilePurpose::kLog: the opens keep_file keeps), and the
  // file's stamp once known.
  std::string keep_path;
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
