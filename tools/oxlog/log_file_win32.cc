// Windows: GENERIC_READ sharing reading and writing, which the library's
// opens (sharing reading) admit.
#include <windows.h>

#include "log_file.h"
#include "output.h"

namespace oxlog {

namespace {

// INVALID_HANDLE_VALUE is -1 as an integer, the same value file_ holds before an open.
HANDLE HandleOf(std::intptr_t file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

PathKind KindOfPath(const std::u16string& path, std::string* reason) {
  const DWORD attributes =
      ::GetFileAttributesW(reinterpret_cast<LPCWSTR>(path.c_str()));
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder
                                                        : PathKind::kOther;
  }
  const DWORD error = ::GetLastError();
  // This is a missing last name only. A missing folder on the way gives ERROR_PATH_NOT_FOUND and
  // ends as kUnknown with a reason.
  if (error == ERROR_FILE_NOT_FOUND) return PathKind::kMissing;
  *reason = OsReason(error);
  return PathKind::kUnknown;
}

LogFile::~LogFile() {
  if (file_ != -1) ::CloseHandle(HandleOf(file_));
}

void LogFile::Fail(std::uint32_t code) { reason_ = OsReason(code); }

bool LogFile::Open(const std::u16string& path) {
  const auto* name = reinterpret_cast<LPCWSTR>(path.c_str());
  // A host holds the log open for writing, so without FILE_SHARE_WRITE this open would fail with a
  // sharing violation.
  HANDLE file = ::CreateFileW(name, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Saved first, because the attribute query below may overwrite the last error. That query is
    // there since CreateFileW refuses a folder with a plain "access denied".
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(name);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      reason_ = "is a folder";
    } else {
      Fail(error);
    }
    return false;
  }
  // Stored before the type check, so that the destructor also closes a refused handle.
  file_ = reinterpret_cast<std::intptr_t>(file);
  // Device names and pipes can be opened by CreateFileW too, but are not of the disk type.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    reason_ = "not a regular file";
    return false;
  }
  return RefreshSize();
}

bool LogFile::RefreshSize() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(HandleOf(file_), &size)) {
    Fail(::GetLastError());
    return false;
  }
  size_ = size.QuadPart;
  return true;
}

bool LogFile::LastWriteTime(std::int64_t* unix_seconds) {
  FILETIME written;
  if (!::GetFileTime(HandleOf(file_), nullptr, nullptr, &written)) {
    Fail(::GetLastError());
    return false;
  }
  // The two halves form one 64-bit count. For example, 116444736010000000 ticks less the 1970
  // offset leaves 10000000, which is 1 second.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
      written.dwLowDateTime;
  // 100-ns ticks from 1601 to 1970.
  *unix_seconds = static_cast<std::int64_t>(
      (ticks - 116444736000000000ULL) / 10000000ULL);
  return true;
}

std::uint32_t LogFile::ReadAt(std::int64_t offset, void* buffer,
                              std::uint32_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::uint32_t total = 0;
  while (total < count) {
    // The handle is synchronous, so ReadFile still waits; the structure only carries the offset.
    // Position 0x100000010 is passed as OffsetHigh 1 and Offset 0x10.
    OVERLAPPED at = {};
    const std::uint64_t position = static_cast<std::uint64_t>(offset) + total;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD done = 0;
    if (!::ReadFile(HandleOf(file_), bytes + total, count - total, &done,
                    &at)) {
      const DWORD error = ::GetLastError();
      // Given an OVERLAPPED, a read at the end of the file fails with this code instead of
      // succeeding with 0 bytes. Both forms get the same reason.
      if (error == ERROR_HANDLE_EOF) {
        reason_ = "the file ends early";
      } else {
        Fail(error);
      }
      break;
    }
    if (done == 0) {
      reason_ = "the file ends early";
      break;
    }
    total += done;
  }
  return total;
}

}  // namespace oxlog
