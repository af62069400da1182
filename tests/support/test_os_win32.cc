/*
 * Gives the tests the same helpers on Windows. Most file helpers turn their path into an absolute,
 * extended-length one through FileCallPath, so deep fixture directories work. A Child's handle
 * holds a process handle, which WaitChild closes and sets to zero; KillChild ends the process with
 * a code that WaitChild reports as -1. Small file systems are not offered here: mounting gives an
 * empty path with a reason, and filling gives false.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/text16.h"
#include "platform/platform.h"
#include "start_self_win32.h"
#include "support/test_os.h"

namespace oravex_test {
namespace {

// Exit code that KillChild gives the child, so WaitChild can tell a kill
// from a role's own result. Any NTSTATUS error (a crash) counts as killed.
constexpr UINT kKilledExitCode = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

// wchar_t is 16 bits wide on Windows, so copying unit by unit keeps surrogate pairs whole.
std::wstring Wide(const std::u16string& text) {
  return std::wstring(text.begin(), text.end());
}

std::u16string FromWide(const std::wstring& text) {
  return std::u16string(text.begin(), text.end());
}

// The form of a fixture path that file calls take at any length, as the
// library itself uses for its long paths.
std::wstring FileCallPath(const std::u16string& path) {
  std::wstring wide = Wide(path);
  // With no buffer the call returns the size needed, including the terminator; the second call
  // returns the length without it.
  DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  DWORD units = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  // A result that no longer fits means the full path grew between the two calls, as after a change
  // of the current directory. The path is then used as given.
  if (units == 0 || units >= needed) return wide;
  full.resize(units);
  // Windows does not resolve an extended-length path against the current directory, which is why
  // the path is made absolute first.
  return Wide(oravex::ExtendedLengthPath(FromWide(full)));
}

// Empties a directory, then removes it, ignoring failures so that one stuck entry does not save
// the others. Files lose their read-only attribute first, because DeleteFileW refuses such files.
// The search handle is closed before the directory is removed, since an open one would hold it.
void RemoveTreeAt(const std::wstring& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      // A junction or directory link is not entered, so what it points to outside the tree is left
      // alone.
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveTreeAt(child);
      } else {
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}

// Text that is not valid UTF-8 becomes an empty argument, so the positions of the others do not
// shift.
std::wstring WideArgument(const std::string& text) {
  std::u16string wide;
  if (!oravex::ToUtf16(text, &wide)) wide.clear();
  return Wide(wide);
}

}  // namespace

std::u16string MakeTempDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD units = ::GetTempPathW(MAX_PATH + 1, base);
  // On success the length excludes the terminator; a larger value is the size the buffer would
  // have needed.
  if (units == 0 || units > MAX_PATH) return std::u16string();
  std::wstring prefix(base, units);
  while (!prefix.empty() && prefix.back() == L'\\') prefix.pop_back();
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The tick count sets this name apart from a directory left by an earlier process that had the
    // same pid.
    std::wstring dir = prefix + L"\\oravex_test_" +
                       std::to_wstring(::GetCurrentProcessId()) + L"_" +
                       std::to_wstring(counter.fetch_add(1)) + L"_" +
                       std::to_wstring(::GetTickCount64() % 1000000);
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return FromWide(dir);
    // Only a taken name is worth another try, with the next counter value. Other errors, such as a
    // missing parent, would come again.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return std::u16string();
}

void RemoveTree(const std::u16string& path) {
  if (path.empty()) return;
  RemoveTreeAt(FileCallPath(path));
}

std::u16string UniqueName(const char* prefix) {
  static std::atomic<unsigned> counter{0};
  std::string name = std::string(prefix) +
                     std::to_string(::GetCurrentProcessId()) + "_" +
                     std::to_string(counter.fetch_add(1));
  // Widens byte by byte, which is exact for an ASCII prefix.
  return std::u16string(name.begin(), name.end());
}

std::uint32_t ProcessId() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

void SleepMs(std::uint32_t ms) { ::Sleep(ms); }

Child SpawnChild(const std::string& role, const std::vector<std::string>& args) {
  std::vector<std::wstring> words = {L"--oravex-child", WideArgument(role)};
  for (const std::string& arg : args) words.push_back(WideArgument(arg));
  Child child;
  // The process handle belongs to the Child from here until WaitChild closes it.
  child.handle = reinterpret_cast<std::intptr_t>(
      oravex_start_self::StartSelf(words, /*attempts=*/3));
  return child;
}

int WaitChild(Child& child) {
  if (child.handle == 0) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(child.handle);
  // Cleared before the wait, so a second WaitChild or KillChild returns at once and does not use a
  // closed handle.
  child.handle = 0;
  DWORD exit_code = 0;
  bool ended = ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
               ::GetExitCodeProcess(process, &exit_code);
  ::CloseHandle(process);
  // kKilledExitCode and crashes both carry NTSTATUS error severity; a small
  // negative result of a role (0xFFFFFFxx) is an ordinary exit.
  if (!ended || (exit_code >= 0xC0000000U && exit_code < 0xFFFFFF00U)) {
    // An access violation, 0xC0000005, ends here. A role that returned -1 exits with 0xFFFFFFFF,
    // passes the test and gives 255 below.
    return -1;
  }
  // Only the low byte survives an exit on POSIX; the same here, so that a
  // role's result reads alike on both.
  return static_cast<int>(exit_code & 0xFFU);
}

// TerminateProcess only starts the end of the process; the wait makes sure it is over and closes
// the handle. A child that had already ended keeps its own exit code.
void KillChild(Child& child) {
  if (child.handle == 0) return;
  ::TerminateProcess(reinterpret_cast<HANDLE>(child.handle), kKilledExitCode);
  (void)WaitChild(child);
}

void KillThisProcess() {
  ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
  // Keeps control from coming back to the caller.
  for (;;) ::Sleep(INFINITE);
}

bool WriteWholeFile(const std::u16string& path, const std::string& bytes) {
  // Sharing read, write and delete lets others open, rename or delete the file meanwhile.
  // CREATE_ALWAYS empties an existing file.
  HANDLE file = ::CreateFileW(
      FileCallPath(path).c_str(), GENERIC_WRITE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  std::size_t offset = 0;
  while (written && offset < bytes.size()) {
    // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 MiB: 2.5 MiB
    // takes three writes.
    DWORD chunk = static_cast<DWORD>(
        std::min<std::size_t>(bytes.size() - offset, 1u << 20));
    DWORD moved = 0;
    // A write that moves fewer bytes than asked counts as a failure and ends the loop.
    written = ::WriteFile(file, bytes.data() + offset, chunk, &moved,
                          nullptr) &&
              moved == chunk;
    offset += moved;
  }
  bool closed = ::CloseHandle(file) != 0;
  return written && closed;
}

bool ReadWholeFile(const std::u16string& path, std::string* bytes) {
  HANDLE file = ::CreateFileW(
      FileCallPath(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char chunk[4096];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with zero bytes, so a false return is a real error.
    if (!::ReadFile(file, chunk, sizeof(chunk), &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes->append(chunk, got);
  }
  ::CloseHandle(file);
  return ok;
}

std::int64_t FileSizeOf(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info;
  if (!::GetFileAttributesExW(FileCallPath(path).c_str(), GetFileExInfoStandard,
                              &info)) {
    return -1;
  }
  // The size comes in two halves: 5 GiB is a high part of 1 and a low part of 0x40000000.
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
      info.nFileSizeLow);
}

bool PathExists(const std::u16string& path) {
  // True for directories as well as files.
  return ::GetFileAttributesW(FileCallPath(path).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::u16string& path) {
  return ::DeleteFileW(FileCallPath(path).c_str()) != 0;
}

bool PlatformKeepsHandles() { return false; }

int OpenHandleCount() {
  DWORD count = 0;
  // Counts the process's handles of every kind, not just files, so it is the change between two
  // calls that means something.
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count) || count == 0) {
    return -1;
  }
  return static_cast<int>(count);
}

std::u16string MountSmallFileSystem(SmallFileSystem, std::uint64_t,
                                    std::string* why_not) {
  *why_not = "a Windows program cannot mount a small file system";
  return {};
}

void UnmountSmallFileSystem(const std::u16string&) {}

bool FillFileSystem(const std::u16string&) { return false; }

}  // namespace oravex_test
