#include "platform/posix_paths.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/text16.h"
#include "platform/posix_calls.h"
#include "platform/posix_errors.h"
#include "platform/posix_ops.h"

namespace oravex {

const char16_t kPathSeparator = u'/';

std::u16string ExtendedLengthPath(std::u16string_view full_path) {
  return std::u16string(full_path);
}

namespace posix {

bool PathToUtf8(const char16_t* path, std::string* out) {
  if (path == nullptr || path[0] == 0 || !ToUtf8(path, out)) {
    t_last_error = EINVAL;
    return false;
  }
  return true;
}

std::string ParentOf(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

PlatformStatus PathError(const std::string& path, int error) {
  if (error != ENOENT) return PosixError(error);
  struct stat parent;
  if (::stat(ParentOf(path).c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) {
    return PosixError(ENOENT);
  }
  t_last_error = ENOENT;
  return PlatformStatus::kFailed;
}

bool SyncDirectory(const std::string& directory) {
  int fd = RobustOpen(directory.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool synced = ::fsync(fd) == 0;
  if (!synced) StoreErrno();
  RobustClose(fd);
  return synced;
}

namespace {

// Whether another user could change what the library finds at `native`,
// where it wants a directory of its own: a link (to anything), or a
// directory owned by another user or writable by group or others. Write
// permission is what matters: with it another user could add a link or a
// FIFO where a file is still missing, or remove and replace a file, and a
// sticky bit stops only the removing. Read and search permission only show
// names and reach files whose own mode (0600) keeps others out. An ACL that
// grants anyone else write shows in the group bits (its mask), so it is
// refused too. Anything else that is not a directory is left to the opens
// in it, which fail on their own, as on Windows. Sets errno when true.
bool OthersCanChange(const std::string& native) {
  struct stat info;
  if (::lstat(native.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    errno = ELOOP;
    return true;
  }
  if (S_ISDIR(info.st_mode) &&
      (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    errno = EPERM;
    return true;
  }
  return false;
}

}  // namespace

PlatformStatus MakeDirectory(const char16_t* path, DirectoryOwner owner) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  if (::mkdir(native.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST && owner == DirectoryOwner::kLibrary &&
        OthersCanChange(native)) {
      return Fail();
    }
    return PathError(native, error);
  }
  if (!SyncDirectory(ParentOf(native))) return Fail();
  return PlatformStatus::kOk;
}

PlatformStatus GetFullPath(const char16_t* path, char16_t* buffer,
                           std::uint32_t buffer_units, std::uint32_t* length) {
  std::string native;
  if (!PathToUtf8(path, &native)) return PlatformStatus::kFailed;
  std::u16string joined;
  if (native[0] != '/') {
    std::string cwd;
    char local[4096];
    if (::getcwd(local, sizeof(local)) == nullptr) return Fail();
    cwd = local;
    std::u16string cwd16;
    if (!ToUtf16(cwd, &cwd16)) return PosixError(EILSEQ);
    joined = cwd16 + u"/" + path;
  } else {
    joined = path;
  }

  // Resolve component by component; `parts` ends where each kept one starts.
  std::u16string result;
  std::size_t position = 0;
  while (position < joined.size()) {
    std::size_t next = joined.find(u'/', position);
    if (next == std::u16string::npos) next = joined.size();
    std::u16string_view part(joined.data() + position, next - position);
    position = next + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      std::size_t slash = result.rfind(u'/');
      result.erase(slash == std::u16string::npos ? 0 : slash);
      continue;
    }
    result.push_back(u'/');
    result.append(part);
  }
  if (result.empty()) result = u"/";

  if (result.size() + 1 > buffer_units) return PosixError(ENAMETOOLONG);
  result.copy(buffer, result.size());
  buffer[result.size()] = 0;
  *length = static_cast<std::uint32_t>(result.size());
  return PlatformStatus::kOk;
}

}  // namespace posix
}  // namespace oravex
