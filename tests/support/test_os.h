// What the tests need from the operating system beyond the library's own
// platform layer: temporary directories, child processes of the test
// program itself, and plain file access for fixtures. test_os_posix.cc and
// test_os_win32.cc define it; the build compiles one.
#ifndef ORAVEX_TESTS_SUPPORT_TEST_OS_H_
#define ORAVEX_TESTS_SUPPORT_TEST_OS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace oravex_test {

// A new, empty directory under the system's temporary directory, as a
// platform path (no trailing separator).
std::u16string MakeTempDir();

// Removes a directory tree; ignores failures.
void RemoveTree(const std::u16string& path);

// A name unique to this process and call, made of [A-Za-z0-9_] only.
std::u16string UniqueName(const char* prefix);

// An account number unique to this process and call (digits only), so that
// tests running in parallel never share an account's machine-wide mutex.
std::u16string UniqueAccount();

std::uint32_t ProcessId();
void SleepMs(std::uint32_t ms);

// A running child: the test program itself, started in a child role
// (see child_role.h).
struct Child {
  std::intptr_t handle = 0;  // pid on POSIX, process handle on Windows
};

// Starts this test program as `role` with `args`; the child runs the role's
// function and exits with its return value.
Child SpawnChild(const std::string& role, const std::vector<std::string>& args);
// Waits for the child to end; returns its exit code (-1 when it was killed
// or the wait failed).
int WaitChild(Child& child);
// Kills the child at once (SIGKILL, TerminateProcess) and reaps it.
void KillChild(Child& child);
// Ends this process at once, the way KillChild ends a child: no exit
// handlers, nothing released by the program itself.
[[noreturn]] void KillThisProcess();

// Plain file access for fixtures; paths are platform paths.
bool WriteWholeFile(const std::u16string& path, const std::string& bytes);
bool ReadWholeFile(const std::u16string& path, std::string* bytes);
std::int64_t FileSizeOf(const std::u16string& path);  // -1 when missing
bool PathExists(const std::u16string& path);
bool RemoveFile(const std::u16string& path);

// How many files and kernel objects this process has open (descriptors on
// POSIX, handles on Windows); -1 when the system does not tell.
int OpenHandleCount();

// Whether the native platform keeps a suspended handle open between calls
// (suspend_file, suspend_mutex): POSIX does, Windows closes it.
bool PlatformKeepsHandles();

enum class SmallFileSystem { kTmpfs, kExt4 };
inline const char* SmallFileSystemName(SmallFileSystem kind) {
  return kind == SmallFileSystem::kTmpfs ? "tmpfs" : "ext4";
}

// A small file system of `bytes` bytes (tmpfs, or ext4 in an image on a
// loop device), mounted on a new directory in a mount namespace of this
// process's own, so that no mount outlives the process. Returns the
// directory, or an empty path and the reason where none can be had (not
// root, no mount namespaces, no loop device or mkfs.ext4, Windows).
std::u16string MountSmallFileSystem(SmallFileSystem kind, std::uint64_t bytes,
                                    std::string* why_not);
// Unmounts it and removes the directory.
void UnmountSmallFileSystem(const std::u16string& dir);
// Writes the new file `path` until its file system has no byte left; false
// when it could not be created.
bool FillFileSystem(const std::u16string& path);

}  // namespace oravex_test

#endif  // ORAVEX_TESTS_SUPPORT_TEST_OS_H_
