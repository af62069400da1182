/*
 * Implements the test helpers with POSIX and Linux calls, std::filesystem and /proc. UTF-16 paths
 * pass through Native on their way to the system and come back through Wide; failures surface as
 * an empty path, false, -1 or a zero child handle. SpawnChild fills in a handle that WaitChild or
 * KillChild uses up. MountSmallFileSystem moves the process into a mount namespace once, then
 * mounts inside a fresh temporary directory, and UnmountSmallFileSystem needs the path it returned
 * to find that directory again.
 */
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/text16.h"
#include "support/test_os.h"

extern char** environ;

namespace oravex_test {
namespace {

std::string Native(const std::u16string& path) {
  std::string native;
  // A path that does not convert becomes empty, and calls such as fopen, mkdir and unlink then
  // fail on it with ENOENT.
  if (!oravex::ToUtf8(path, &native)) native.clear();
  return native;
}

std::u16string Wide(const std::string& text) {
  std::u16string wide;
  if (!oravex::ToUtf16(text, &wide)) wide.clear();
  return wide;
}

std::filesystem::path PathOf(const std::u16string& path) {
  return std::filesystem::path(Native(path));
}

std::string Reason(int error) { return std::system_category().message(error); }

}  // namespace

std::u16string MakeTempDir() {
  std::error_code error;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path(error);
  if (error) return std::u16string();
  const std::string pattern = (base / "oravex_test_XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable copy with its own
  // terminating zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (::mkdtemp(buffer.data()) == nullptr) return std::u16string();
  return Wide(buffer.data());
}

void RemoveTree(const std::u16string& path) {
  // MakeTempDir reports failure as an empty path, so cleanup code can pass one here.
  if (path.empty()) return;
  std::error_code ignored;  // a tree that cannot go is left
  std::filesystem::remove_all(PathOf(path), ignored);
}

std::u16string UniqueName(const char* prefix) {
  static std::atomic<unsigned> counter{0};
  // The pid separates processes running in parallel, the counter separates calls: prefix "unload"
  // in process 1234 gives "unload1234_0", then "unload1234_1".
  std::string name = std::string(prefix) + std::to_string(::getpid()) + "_" +
                     std::to_string(counter.fetch_add(1));
  return Wide(name);
}

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void SleepMs(std::uint32_t ms) {
  struct timespec remaining;
  remaining.tv_sec = ms / 1000;
  // tv_nsec must stay below one billion, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  remaining.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // When a signal interrupts the sleep, nanosleep stores the time left in the same struct, so the
  // next round sleeps only the rest.
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

Child SpawnChild(const std::string& role, const std::vector<std::string>& args) {
  // /proc/self/exe names the running binary whatever the working directory or argv[0] was. The
  // role's own arguments start at argv[3].
  std::vector<std::string> words = {"/proc/self/exe", "--oravex-child", role};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of `words`, which must not change or go away before the
  // spawn.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  Child child;
  // After a failed spawn the handle stays 0, which WaitChild and KillChild take as no child.
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(),
                    environ) == 0) {
    child.handle = pid;
  }
  return child;
}

int WaitChild(Child& child) {
  if (child.handle == 0) return -1;
  int status = 0;
  pid_t pid = static_cast<pid_t>(child.handle);
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // Cleared whatever the outcome, since a reaped pid can be given to another process and a later
  // KillChild would hit that one.
  child.handle = 0;
  // A child ended by a signal has no exit status, so it reports -1 and not a code from 0 to 255.
  if (reaped != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void KillChild(Child& child) {
  if (child.handle == 0) return;
  ::kill(static_cast<pid_t>(child.handle), SIGKILL);
  (void)WaitChild(child);
}

void KillThisProcess() {
  ::kill(::getpid(), SIGKILL);
  // The function may not return, so it waits here should the signal not have taken effect yet.
  for (;;) ::pause();
}

bool WriteWholeFile(const std::u16string& path, const std::string& bytes) {
  FILE* file = ::fopen(Native(path).c_str(), "wb");
  if (file == nullptr) return false;
  bool written = ::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose writes out what is still buffered, so a full disk may show only here. It stands first
  // in the condition so that the file is closed even after a short fwrite.
  return ::fclose(file) == 0 && written;
}

bool ReadWholeFile(const std::u16string& path, std::string* bytes) {
  FILE* file = ::fopen(Native(path).c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  char chunk[4096];
  size_t got;
  while ((got = ::fread(chunk, 1, sizeof(chunk), file)) > 0) {
    bytes->append(chunk, got);
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart. After an error
  // `bytes` holds what was read until then.
  bool ok = ::ferror(file) == 0;
  ::fclose(file);
  return ok;
}

std::int64_t FileSizeOf(const std::u16string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(PathOf(path), error);
  return error ? -1 : static_cast<std::int64_t>(size);
}

bool PathExists(const std::u16string& path) {
  std::error_code error;
  return std::filesystem::exists(PathOf(path), error);
}

bool RemoveFile(const std::u16string& path) {
  return ::unlink(Native(path).c_str()) == 0;
}

bool PlatformKeepsHandles() { return true; }

int OpenHandleCount() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return -1;
  const std::filesystem::directory_iterator end;
  int count = 0;
  for (; entries != end; entries.increment(error)) {
    if (error) return -1;
    ++count;
  }
  // With only the three standard streams open the walk sees four entries, and the result is 3.
  return count - 1;  // the walk's own descriptor
}

namespace {

// Runs a system program with `args` (argv[0] first), searched on PATH;
// its exit code, or -1 when it could not be started or did not exit.
int RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes an ext4 image of `bytes` bytes and mounts it on `mount_point`,
// private to this user; what failed, or empty.
std::string MakeExt4(const std::string& image, std::uint64_t bytes,
                     const std::string& mount_point) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        0600);
  if (fd < 0) return "the image file cannot be made";
  // Extending the empty file this way leaves a hole, so the image takes disk space only as blocks
  // are written.
  const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
  ::close(fd);
  if (!sized) return "the image file cannot be sized";
  // Blocks of a page, as on a disk-sized ext4, where a write across a block
  // boundary runs out of space half-way.
  if (RunProgram({"mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0", "-E",
                  "nodiscard", image}) != 0) {
    return "mkfs.ext4 is missing or failed";
  }
  if (RunProgram({"mount", "-o", "loop,nosuid,nodev", image, mount_point}) !=
      0) {
    return "mounting an ext4 image on a loop device failed";
  }
  // The mode that mkdir gave the mount point is hidden once the image is mounted over it, so the
  // new root needs its own.
  if (::chmod(mount_point.c_str(), 0700) != 0) {
    ::umount2(mount_point.c_str(), MNT_DETACH);
    return "the new file system's root cannot be made private";
  }
  return {};
}

// The directory that holds a small file system's mount point and image.
std::u16string HolderOf(const std::u16string& mount_point) {
  // "/tmp/a/mnt" gives "/tmp/a".
  return mount_point.substr(0, mount_point.rfind(u'/'));
}

}  // namespace

std::u16string MountSmallFileSystem(SmallFileSystem kind, std::uint64_t bytes,
                                    std::string* why_not) {
  if (::geteuid() != 0) {
    *why_not = "mounting a small file system needs root";
    return {};
  }
  // Once per process: later mounts stay in this process and its children.
  static const int unshared = [] {
    // The outcome is kept in the static, so after a failure each later call gives the same reason
    // without trying again.
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    // A new namespace can inherit shared propagation, which would carry mounts back to the
    // system's own namespace. Making the whole tree private stops that, so it must come before the
    // first mount.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return errno;
    }
    return 0;
  }();
  if (unshared != 0) {
    *why_not = "no private mount namespace: " + Reason(unshared);
    return {};
  }
  // The mount point and, for ext4, the image both lie in this directory, so removing it clears up
  // after either kind.
  const std::u16string holder = MakeTempDir();
  const std::u16string mount_point = holder + u"/mnt";
  if (::mkdir(Native(mount_point).c_str(), 0700) != 0) {
    *why_not = "no mount point: " + Reason(errno);
    RemoveTree(holder);
    return {};
  }
  if (kind == SmallFileSystem::kTmpfs) {
    // For 1048576 bytes this reads "size=1048576,mode=0700".
    const std::string options =
        "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", Native(mount_point).c_str(), "tmpfs",
                MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      *why_not = "mounting a tmpfs failed: " + Reason(errno);
      RemoveTree(holder);
      return {};
    }
    return mount_point;
  }
  // ext4 in an image file on a loop device, which mount(8) sets up and
  // lets go of with the unmount.
  const std::string image = Native(holder) + "/image";
  *why_not = MakeExt4(image, bytes, Native(mount_point));
  if (!why_not->empty()) {
    RemoveTree(holder);
    return {};
  }
  return mount_point;
}

void UnmountSmallFileSystem(const std::u16string& dir) {
  ::umount2(Native(dir).c_str(), MNT_DETACH);
  // Only after the unmount: a directory that is still a mount point cannot be removed. MNT_DETACH
  // takes it out of the tree even while files on it are open.
  RemoveTree(HolderOf(dir));
}

bool FillFileSystem(const std::u16string& path) {
  int fd = ::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  0600);
  if (fd < 0) return false;
  // Whole pages first, then single bytes into what is left.
  static const char kZeros[4096] = {};
  // A short write counts as progress; each pass ends at the first write that takes no byte.
  // Nothing else bounds the loop, so `path` belongs on a small file system.
  for (std::size_t chunk : {sizeof kZeros, std::size_t{1}}) {
    while (::write(fd, kZeros, chunk) > 0) {
    }
  }
  ::close(fd);
  return true;
}

}  // namespace oravex_test
