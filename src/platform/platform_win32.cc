// The Win32 table of the platform layer: each operation is the one Windows
// call the library is defined by, with its arguments spelled out, and the
// call's GetLastError() saved per thread when it fails.

// BCryptHash is a Windows 10 export; the rest of the build keeps the older
// API surface of _WIN32_WINNT.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000000  // NTDDI_WIN10
#endif

#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cwchar>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/process_lock.h"

namespace oravex {

const char16_t kPathSeparator = u'\\';

namespace {

// The "\\?\" form skips the normalisation that Windows applies to other
// paths, so a separator doubled by joining onto a full path that ends in one
// ("C:\data\" + "\MagicReservations") is collapsed here, as it would be.
std::u16string CollapseSeparators(std::u16string_view path) {
  std::u16string collapsed;
  collapsed.reserve(path.size());
  for (char16_t unit : path) {
    if (unit == u'\\' && !collapsed.empty() && collapsed.back() == u'\\') {
      continue;
    }
    collapsed.push_back(unit);
  }
  return collapsed;
}

}  // namespace

std::u16string ExtendedLengthPath(std::u16string_view full_path) {
  constexpr std::u16string_view kExtended = u"\\\\?\\";
  constexpr std::u16string_view kDevice = u"\\\\.\\";
  constexpr std::u16string_view kUnc = u"\\\\";
  if (full_path.substr(0, kExtended.size()) == kExtended ||
      full_path.substr(0, kDevice.size()) == kDevice) {
    return std::u16string(full_path);  // a device or extended path, as given
  }
  if (full_path.substr(0, kUnc.size()) == kUnc) {
    // \\server\share\... becomes \\?\UNC\server\share\...
    return u"\\\\?\\UNC\\" + CollapseSeparators(full_path.substr(kUnc.size()));
  }
  if (full_path.size() >= 3 && full_path[1] == u':' && full_path[2] == u'\\') {
    return std::u16string(kExtended) + CollapseSeparators(full_path);
  }
  // Anything else (a device path, a relative text) is left to the caller.
  return std::u16string(full_path);
}

// Windows processes do not fork.
void HoldAcrossFork(std::mutex*) {}

namespace {

thread_local DWORD t_last_error = 0;

// Saves the error of the call that just failed, before anything can
// overwrite it.
void StoreLastError() { t_last_error = ::GetLastError(); }

PlatformStatus Fail() {
  StoreLastError();
  return PlatformStatus::kFailed;
}

// The library's one translation of a Win32 error into an outcome.
PlatformStatus WindowsError(DWORD error) {
  t_last_error = error;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:  // not ERROR_PATH_NOT_FOUND: a directory is missing
      return PlatformStatus::kNotFound;
    case ERROR_ALREADY_EXISTS:
      return PlatformStatus::kAlreadyExists;
    case ERROR_SHARING_VIOLATION:
      return PlatformStatus::kSharingViolation;
    default:
      return PlatformStatus::kFailed;
  }
}

// wchar_t is 16 bits here, but the two types are distinct, so the text is
// copied rather than reinterpreted.
std::wstring Wide(const char16_t* text) {
  std::wstring wide;
  if (text == nullptr) return wide;
  for (const char16_t* p = text; *p != 0; ++p) {
    wide.push_back(static_cast<wchar_t>(*p));
  }
  return wide;
}

HANDLE ToHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
NativeHandle FromHandle(HANDLE handle) {
  return reinterpret_cast<NativeHandle>(handle);
}

// ---- Files and directories ----

// Default security already keeps other users out of a directory made here,
// so one of the library's is not checked further.
PlatformStatus MakeDirectoryOp(const char16_t* path, DirectoryOwner) {
  if (::CreateDirectoryW(Wide(path).c_str(),
                         /*lpSecurityAttributes=*/nullptr)) {
    return PlatformStatus::kOk;
  }
  return WindowsError(::GetLastError());
}

DWORD ShareMode(FileShare share) {
  switch (share) {
    case FileShare::kNone:
      return 0;
    case FileShare::kRead:
      return FILE_SHARE_READ;
    case FileShare::kReadWrite:
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
  return 0;
}

PlatformStatus OpenFileOp(const char16_t* path, FilePurpose purpose,
                          FileDisposition disposition, NativeHandle* file,
                          bool* created) {
  *file = kNoHandle;
  *created = false;
  const DWORD desired_access =
      GENERIC_READ |
      (AccessOf(purpose) == FileAccess::kReadWrite ? GENERIC_WRITE : 0);
  const DWORD creation = disposition == FileDisposition::kOpenAlways
                             ? OPEN_ALWAYS
                             : OPEN_EXISTING;
  HANDLE handle = ::CreateFileW(
      Wide(path).c_str(), desired_access, ShareMode(ShareOf(purpose)),
      /*lpSecurityAttributes=*/nullptr, creation, FILE_ATTRIBUTE_NORMAL,
      /*hTemplateFile=*/nullptr);
  // Read at once: on success it is ERROR_ALREADY_EXISTS exactly when
  // OPEN_ALWAYS found the file there.
  const DWORD error = ::GetLastError();
  if (handle == INVALID_HANDLE_VALUE) return WindowsError(error);
  *file = FromHandle(handle);
  *created = creation == OPEN_ALWAYS && error != ERROR_ALREADY_EXISTS;
  return PlatformStatus::kOk;
}

PlatformStatus GetFileSizeOp(NativeHandle file, std::int64_t* size) {
  LARGE_INTEGER value;
  if (!::GetFileSizeEx(ToHandle(file), &value)) return Fail();
  *size = value.QuadPart;
  return PlatformStatus::kOk;
}

PlatformStatus SetFilePositionOp(NativeHandle file, std::int64_t offset) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  if (!::SetFilePointerEx(ToHandle(file), distance,
                          /*lpNewFilePointer=*/nullptr, FILE_BEGIN)) {
    return Fail();
  }
  return PlatformStatus::kOk;
}

PlatformStatus ReadFileOp(NativeHandle file, void* buffer, std::uint32_t count,
                          std::uint32_t* done) {
  DWORD moved = 0;
  const BOOL ok = ::ReadFile(ToHandle(file), buffer, count, &moved,
                             /*lpOverlapped=*/nullptr);
  *done = moved;
  return ok ? PlatformStatus::kOk : Fail();
}

PlatformStatus WriteFileOp(NativeHandle file, const void* buffer,
                           std::uint32_t count, std::uint32_t* done) {
  DWORD moved = 0;
  const BOOL ok = ::WriteFile(ToHandle(file), buffer, count, &moved,
                              /*lpOverlapped=*/nullptr);
  *done = moved;
  return ok ? PlatformStatus::kOk : Fail();
}

PlatformStatus FlushFileOp(NativeHandle file) {
  return ::FlushFileBuffers(ToHandle(file)) ? PlatformStatus::kOk : Fail();
}

PlatformStatus GetFileIdentityOp(NativeHandle file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(ToHandle(file), &info)) return Fail();
  identity->volume = info.dwVolumeSerialNumber;
  identity->file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                   info.nFileIndexLow;
  identity->last_change = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
      info.ftLastWriteTime.dwLowDateTime);
  return PlatformStatus::kOk;
}

void CloseHandleOp(NativeHandle handle) {
  if (handle == kNoHandle) return;
  if (!::CloseHandle(ToHandle(handle))) StoreLastError();
}

// Files, mutexes and sections all close as handles do.
constexpr auto CloseFileOp = CloseHandleOp;
constexpr auto CloseMutexOp = CloseHandleOp;
constexpr auto CloseSharedRegionOp = CloseHandleOp;

// Nothing stays open between calls: a suspended handle is closed, and its
// owner's next call opens it afresh with CreateFileW or CreateMutexW.
void SuspendHandle(NativeHandle* handle) {
  CloseHandleOp(*handle);
  *handle = kNoHandle;
}
constexpr auto SuspendFileOp = SuspendHandle;
constexpr auto SuspendMutexOp = SuspendHandle;

// Nothing suspended is taken back: the owner opens afresh.
PlatformStatus ResumeNothing(NativeHandle* handle) {
  SuspendHandle(handle);
  t_last_error = ERROR_FILE_NOT_FOUND;
  return PlatformStatus::kNotFound;
}
PlatformStatus ResumeFileOp(NativeHandle* file, const char16_t*) {
  return ResumeNothing(file);
}
constexpr auto ResumeMutexOp = ResumeNothing;

// ---- Reserved space, undo and placed files ----

PlatformStatus ReserveFileSpaceOp(NativeHandle file, std::int64_t offset,
                                  std::uint32_t count) {
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = offset + count;
  if (::SetFileInformationByHandle(ToHandle(file), FileAllocationInfo,
                                   &allocation, sizeof allocation)) {
    return PlatformStatus::kOk;
  }
  // Only a full volume is a failure; a file system (or Wine, which answers
  // ERROR_CALL_NOT_IMPLEMENTED) that cannot reserve leaves the write to
  // find out, and so does one that lets the space go when the file closes.
  const DWORD error = ::GetLastError();
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
    return WindowsError(error);
  }
  return PlatformStatus::kOk;
}

PlatformStatus TruncateFileOp(NativeHandle file, std::int64_t size) {
  if (SetFilePositionOp(file, size) != PlatformStatus::kOk) {
    return PlatformStatus::kFailed;
  }
  return ::SetEndOfFile(ToHandle(file)) ? PlatformStatus::kOk : Fail();
}

// A file marked so goes away when its last handle closes, also when its
// process dies.
bool MarkForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

PlatformStatus CreateTemporaryFileOp(const char16_t* path,
                                     NativeHandle* file) {
  *file = kNoHandle;
  static volatile LONG sequence = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t suffix[32];
    ::swprintf(suffix, 32, L".new.%08lx%04lx",
               static_cast<unsigned long>(::GetCurrentProcessId()),
               static_cast<unsigned long>(
                   ::InterlockedIncrement(&sequence) & 0xFFFF));
    const std::wstring name = Wide(path) + suffix;
    HANDLE handle = ::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
        /*dwShareMode=*/0, /*lpSecurityAttributes=*/nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS) continue;
      return WindowsError(error);
    }
    if (!MarkForDeletion(handle, true)) {
      StoreLastError();
      ::CloseHandle(handle);
      ::DeleteFileW(name.c_str());
      return PlatformStatus::kFailed;
    }
    *file = FromHandle(handle);
    return PlatformStatus::kOk;
  }
  return WindowsError(ERROR_FILE_EXISTS);
}

// The NT form of a path ("\??\C:\dir\name"), which a rename by handle
// takes: the full path, with its "\\?\" or "\\.\" prefix made "\??\".
bool NtPathOf(const char16_t* path, std::wstring* nt) {
  const std::wstring wide = Wide(path);
  DWORD units = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (units == 0) return false;
  std::wstring full(units, L'\0');
  units = ::GetFullPathNameW(wide.c_str(), units, full.data(), nullptr);
  if (units == 0 || units >= full.size()) return false;
  full.resize(units);
  constexpr std::wstring_view kExtended = L"\\\\?\\";
  constexpr std::wstring_view kDevice = L"\\\\.\\";
  constexpr std::wstring_view kUnc = L"\\\\";
  if (full.compare(0, kExtended.size(), kExtended) == 0 ||
      full.compare(0, kDevice.size(), kDevice) == 0) {
    *nt = L"\\??\\" + full.substr(kExtended.size());
  } else if (full.compare(0, kUnc.size(), kUnc) == 0) {
    *nt = L"\\??\\UNC\\" + full.substr(kUnc.size());
  } else {
    *nt = L"\\??\\" + full;
  }
  return true;
}

PlatformStatus PlaceFileOp(NativeHandle file, const char16_t* path) {
  std::wstring target;
  if (!NtPathOf(path, &target)) return Fail();
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::string buffer(sizeof(FILE_RENAME_INFO) + name_bytes, '\0');
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = name_bytes;
  target.copy(rename->FileName, target.size());
  // A file marked for deletion cannot take a new name.
  HANDLE handle = ToHandle(file);
  if (!MarkForDeletion(handle, false)) return Fail();
  if (!::SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size()))) {
    const DWORD error = ::GetLastError();
    MarkForDeletion(handle, true);
    return WindowsError(error);
  }
  // On NTFS the file's flush also commits the journal record of the rename.
  return ::FlushFileBuffers(handle) ? PlatformStatus::kOk : Fail();
}

// ---- Named mutex ----

PlatformStatus CreateNamedMutexOp(const char16_t* name, NativeHandle* mutex) {
  *mutex = kNoHandle;
  // Opens the mutex if it exists under this name (ERROR_ALREADY_EXISTS),
  // which is just as good.
  HANDLE handle = ::CreateMutexW(/*lpMutexAttributes=*/nullptr,
                                 /*bInitialOwner=*/FALSE, Wide(name).c_str());
  if (handle == nullptr) return Fail();
  *mutex = FromHandle(handle);
  return PlatformStatus::kOk;
}

PlatformStatus WaitMutexOp(NativeHandle mutex, std::uint32_t timeout_ms) {
  switch (::WaitForSingleObject(ToHandle(mutex), timeout_ms)) {
    case WAIT_OBJECT_0:
      return PlatformStatus::kOk;
    case WAIT_ABANDONED:
      // Owned now; the caller decides what the dead owner's state means.
      return PlatformStatus::kAbandoned;
    case WAIT_TIMEOUT:
      t_last_error = ERROR_TIMEOUT;
      return PlatformStatus::kTimedOut;
    default:
      return Fail();
  }
}

void ReleaseMutexOp(NativeHandle mutex) {
  if (!::ReleaseMutex(ToHandle(mutex))) StoreLastError();
}

// ---- Shared region ----

PlatformStatus CreateSharedRegionOp(const char16_t* name, std::uint32_t size,
                                    NativeHandle* mapping) {
  *mapping = kNoHandle;
  // Backed by the paging file: a new section reads zero and goes away with
  // its last handle and view. An existing one under the name is opened.
  HANDLE handle = ::CreateFileMappingW(
      /*hFile=*/INVALID_HANDLE_VALUE, /*lpFileMappingAttributes=*/nullptr,
      PAGE_READWRITE, /*dwMaximumSizeHigh=*/0, /*dwMaximumSizeLow=*/size,
      Wide(name).c_str());
  if (handle == nullptr) return Fail();
  *mapping = FromHandle(handle);
  return PlatformStatus::kOk;
}

PlatformStatus MapSharedRegionOp(NativeHandle mapping, std::uint32_t size,
                                 void** view) {
  *view = nullptr;
  void* address = ::MapViewOfFile(ToHandle(mapping), FILE_MAP_ALL_ACCESS,
                                  /*dwFileOffsetHigh=*/0,
                                  /*dwFileOffsetLow=*/0, size);
  if (address == nullptr) return Fail();
  *view = address;
  return PlatformStatus::kOk;
}

// A paging-file section keeps its size for its whole life: its pages are
// committed against the paging file when it is created, and no other
// program can shorten it under its views.
PlatformStatus CheckSharedRegionOp(NativeHandle /*mapping*/) {
  return PlatformStatus::kOk;
}

void UnmapSharedRegionOp(void* view, std::uint32_t /*size*/) {
  if (view == nullptr) return;
  if (!::UnmapViewOfFile(view)) StoreLastError();
}

// ---- Full path, SHA-256, time, errors ----

PlatformStatus GetFullPathOp(const char16_t* path, char16_t* buffer,
                             std::uint32_t buffer_units,
                             std::uint32_t* length) {
  std::wstring result(buffer_units, L'\0');
  const DWORD units = ::GetFullPathNameW(Wide(path).c_str(), buffer_units,
                                         result.data(),
                                         /*lpFilePart=*/nullptr);
  if (units == 0) return Fail();
  // A result that does not fit is the size needed, terminator included.
  if (units >= buffer_units) return WindowsError(ERROR_INSUFFICIENT_BUFFER);
  for (DWORD i = 0; i < units; ++i) {
    buffer[i] = static_cast<char16_t>(result[i]);
  }
  buffer[units] = 0;
  *length = units;
  return PlatformStatus::kOk;
}

PlatformStatus Sha256Op(const void* data, std::size_t size,
                        std::uint8_t digest[kSha256Size]) {
  if (size > ULONG_MAX) return WindowsError(ERROR_INVALID_PARAMETER);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(
      &algorithm, BCRYPT_SHA256_ALGORITHM, /*pszImplementation=*/nullptr,
      /*dwFlags=*/0);
  if (!BCRYPT_SUCCESS(status)) {
    t_last_error = static_cast<DWORD>(status);
    return PlatformStatus::kFailed;
  }
  // BCryptHash takes non-const input; it does not write to it.
  status = ::BCryptHash(algorithm, /*pbSecret=*/nullptr, /*cbSecret=*/0,
                        static_cast<PUCHAR>(const_cast<void*>(data)),
                        static_cast<ULONG>(size), digest, kSha256Size);
  ::BCryptCloseAlgorithmProvider(algorithm, /*dwFlags=*/0);
  if (!BCRYPT_SUCCESS(status)) {
    t_last_error = static_cast<DWORD>(status);
    return PlatformStatus::kFailed;
  }
  return PlatformStatus::kOk;
}

std::uint64_t SystemTimeOp() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
         now.dwLowDateTime;
}

std::uint32_t LastErrorOp() { return t_last_error; }

// Every slot takes the function named after it, so that an operation
// without its function here fails to compile.
PlatformOps MakeWin32Ops() {
  PlatformOps ops;
#define ORAVEX_PLATFORM_OPERATION(slot, Name, Result, Parameters, Arguments) \
  ops.slot = Name##Op;
#include "platform/platform_operations.inc"
#undef ORAVEX_PLATFORM_OPERATION
  return ops;
}

}  // namespace

const PlatformOps& NativePlatform() {
  static const PlatformOps ops = MakeWin32Ops();
  return ops;
}

}  // namespace oravex
