// POSIX: link(2), rename(2) and fsync of the folder.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "common/text16.h"
#include "log_swap.h"
#include "output.h"

namespace oxlog {
namespace {

bool Native(const std::u16string& path, std::string* native,
            std::string* reason) {
  if (oravex::ToUtf8(path, native)) return true;
  *reason = OsReason(EILSEQ);
  return false;
}

// link(2) fails with EEXIST when `name` is taken, so a file already there is not replaced. Both
// names must be on one file system.
bool LinkFile(const std::u16string& existing, const std::u16string& name,
              std::string* reason) {
  std::string from, to;
  if (!Native(existing, &from, reason) || !Native(name, &to, reason)) {
    return false;
  }
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  *reason = OsReason(errno);
  return false;
}

// Whoever opens `to` meanwhile finds either the old file or the new one. The old file's data lives
// on if LinkFile gave it another name.
bool RenameOver(const std::u16string& from, const std::u16string& to,
                std::string* reason) {
  std::string source, target;
  if (!Native(from, &source, reason) || !Native(to, &target, reason)) {
    return false;
  }
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  *reason = OsReason(errno);
  return false;
}

// Syncing a file does not cover its name; the folder must be synced as well for a link or rename
// to outlast a crash.
bool FlushFolder(const std::u16string& folder, std::string* reason) {
  std::string path;
  if (!Native(folder, &path, reason)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = OsReason(errno);
    return false;
  }
  const bool flushed = ::fsync(fd) == 0;
  // errno is read before close, which may change it.
  if (!flushed) *reason = OsReason(errno);
  ::close(fd);
  return flushed;
}

}  // namespace

const SwapSteps& NativeSwapSteps() {
  static const SwapSteps steps = {LinkFile, RenameOver, FlushFolder};
  return steps;
}

}  // namespace oxlog
